// qvxmp3test: the container hosting the runtime's own MP3 decoder DMO. The
// decoder is driven by hand once; the same MP3 bytes then go through the
// container with the chains [decoder], [decoder, gain] and
// [byte copy, decoder, copy], whose output must equal the decoder's own
// (with the gain applied where the chain has it), byte for byte.
//
//   qvxmp3test wave <wave file to write>     the signal to encode
//   qvxmp3test run <mp3 file>                the checks
//
// The MP3 is 44100 Hz stereo at a constant 128 kbit/s. Prints one line per
// check and "N passed, N failed"; the exit status is 0 when every check passed.
#include "tests/windows/GraphKit.h"
#include "support/WaveType.h"
#include "tests/windows/WinTest.h"

#include "samples/SampleDmos.h"
#include "samples/SampleDsp.h"
#include "support/ComPtr.h"
#include "qvxdmo.h"

#include <dshow.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr DWORD kRate = 44100;
constexpr WORD kChannels = 2;
// Two seconds: 88200 frames, or 352800 bytes as 16-bit stereo.
constexpr DWORD kFrames = kRate * 2;
constexpr DWORD kBitRate = 128000;
constexpr double kGain = 0.5;

// {00000055-0000-0010-8000-00AA00389B71}
constexpr GUID kSubtypeMp3 = {0x00000055, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The MPEG layer 3 wave format: WAVEFORMATEX and its 12 bytes of extra fields.
#pragma pack(push, 1)
struct Mp3WaveFormat {
    // WAVEFORMATEX takes 18 bytes and the fields after it 2 + 4 + 2 + 2 + 2 = 12, so the structure
    // has 30. Without the packing it would be padded to 32, and cbFormat would no longer agree
    // with cbSize.
    WAVEFORMATEX wfx;
    WORD wID;
    DWORD fdwFlags;
    WORD nBlockSize;
    WORD nFramesPerBlock;
    WORD nCodecDelay;
};
#pragma pack(pop)

// Fills *pFormat and returns a type that points into it. Nothing is allocated: the caller's
// structure must outlive the type, and the type must not be passed to MoFreeMediaType.
DMO_MEDIA_TYPE Mp3Type(Mp3WaveFormat* pFormat) {
    ZeroMemory(pFormat, sizeof(*pFormat));
    pFormat->wfx.wFormatTag = 0x0055;
    pFormat->wfx.nChannels = kChannels;
    pFormat->wfx.nSamplesPerSec = kRate;
    // Bytes, not bits: 128000 / 8 = 16000 a second.
    pFormat->wfx.nAvgBytesPerSec = kBitRate / 8;
    pFormat->wfx.nBlockAlign = 1;
    pFormat->wfx.cbSize = 12;
    pFormat->wID = 1;
    pFormat->fdwFlags = 2;
    // The length of one MP3 frame without its padding byte: 144 * 128000 / 44100 is 417.96, which
    // integer division cuts to 417. The 144 is the 1152 sound frames of an MP3 frame divided by 8
    // bits.
    pFormat->nBlockSize = WORD(144 * kBitRate / kRate);
    pFormat->nFramesPerBlock = 1;
    pFormat->nCodecDelay = 1393;
    DMO_MEDIA_TYPE mt;
    ZeroMemory(&mt, sizeof(mt));
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = kSubtypeMp3;
    mt.lSampleSize = 1;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.cbFormat = sizeof(Mp3WaveFormat);
    mt.pbFormat = reinterpret_cast<BYTE*>(pFormat);
    return mt;
}

// Keeps the channel count and rate of the MP3, so the decoder is asked for no conversion.
DMO_MEDIA_TYPE PcmType(WAVEFORMATEX* pwfx) { return QvxPcmType(pwfx, kChannels, kRate, 16); }


// A DMO that passes bytes of any type on unchanged: it copies its input in
// ProcessInput and keeps no buffer. The samples' copy takes PCM only, and
// the decoder's input is not PCM.
class ByteCopyDmo final : public IMediaObject {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMediaObject)) return E_NOINTERFACE;
        *ppv = static_cast<IMediaObject*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG c = InterlockedDecrement(&m_cRef);
        if (c == 0) delete this;
        return ULONG(c);
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcIn, DWORD* pcOut) override {
        if (!pcIn || !pcOut) return E_POINTER;
        *pcIn = *pcOut = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD i, DWORD* pdw) override { return Info(i, pdw); }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD i, DWORD* pdw) override { return Info(i, pdw); }
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD i, DWORD, DMO_MEDIA_TYPE*) override {
        return i ? DMO_E_INVALIDSTREAMINDEX : DMO_E_NO_MORE_ITEMS;
    }
    // Has one type to offer, the input's own. Before an input type is set the answer is
    // DMO_E_TYPE_NOT_SET, which differs from the end of the list.
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD i, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!m_fType) return DMO_E_TYPE_NOT_SET;
        if (dwTypeIndex) return DMO_E_NO_MORE_ITEMS;
        return pmt ? MoCopyMediaType(pmt, &m_mt) : S_OK;
    }
    // A test-only call accepts any type and leaves the current one in place. Otherwise the old
    // type is freed first, since MoCopyMediaType overwrites m_mt without freeing what it held.
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (dwFlags & DMO_SET_TYPEF_CLEAR) {
            ClearType();
            return S_OK;
        }
        if (!pmt) return E_POINTER;
        if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
        ClearType();
        HRESULT hr = MoCopyMediaType(&m_mt, pmt);
        m_fType = SUCCEEDED(hr);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (dwFlags & DMO_SET_TYPEF_CLEAR) return S_OK;
        if (!pmt) return E_POINTER;
        if (!m_fType) return DMO_E_TYPE_NOT_SET;
        // Bytes pass through unchanged, so the output must have the input's subtype and format
        // block. A type without a format block skips memcmp, as its pointer may be null.
        const bool same = IsEqualGUID(pmt->subtype, m_mt.subtype) && pmt->cbFormat == m_mt.cbFormat &&
                          (!pmt->cbFormat || memcmp(pmt->pbFormat, m_mt.pbFormat, pmt->cbFormat) == 0);
        return same ? S_OK : DMO_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, DMO_MEDIA_TYPE* pmt) override { return Current(pmt); }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, DMO_MEDIA_TYPE* pmt) override { return Current(pmt); }
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD, DWORD* pcb, DWORD* pcbLookahead, DWORD* pcbAlign) override {
        if (!pcb || !pcbLookahead || !pcbAlign) return E_POINTER;
        *pcb = *pcbLookahead = 0;
        *pcbAlign = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD, DWORD* pcb, DWORD* pcbAlign) override {
        if (!pcb || !pcbAlign) return E_POINTER;
        *pcb = 0;
        *pcbAlign = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD, REFERENCE_TIME) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Flush() override {
        m_bytes.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override { return S_OK; }
    // Input is accepted at any time because m_bytes simply grows; this DMO does not answer
    // DMO_E_NOTACCEPTING.
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD* pdw) override {
        if (!pdw) return E_POINTER;
        *pdw = DMO_INPUT_STATUSF_ACCEPT_DATA;
        return S_OK;
    }
    // Copies the bytes and takes no reference, so the sender may reuse its buffer as soon as this
    // returns.
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMediaBuffer* p, DWORD, REFERENCE_TIME, REFERENCE_TIME) override {
        BYTE* pb = nullptr;
        DWORD cb = 0;
        HRESULT hr = p ? p->GetBufferAndLength(&pb, &cb) : E_POINTER;
        if (FAILED(hr)) return hr;
        m_bytes.insert(m_bytes.end(), pb, pb + cb);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD c, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD* pdwStatus) override {
        if (!c || !pOut || !pdwStatus) return E_POINTER;
        *pdwStatus = 0;
        pOut[0].dwStatus = 0;
        // Without an output buffer nothing is discarded: the bytes stay queued for the next call.
        if (!pOut[0].pBuffer || m_bytes.empty()) return S_FALSE;
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        pOut[0].pBuffer->GetBufferAndLength(&pb, &cb);
        pOut[0].pBuffer->GetMaxLength(&cbMax);
        // Limited by the room left behind the data already in the buffer. With 3000 bytes queued
        // and 1000 free, three calls empty the queue, and the first two set the incomplete flag.
        const DWORD n = DWORD(std::min<size_t>(cbMax - cb, m_bytes.size()));
        if (n == 0) return S_FALSE;
        memcpy(pb + cb, m_bytes.data(), n);
        pOut[0].pBuffer->SetLength(cb + n);
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + n);
        if (!m_bytes.empty()) pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Lock(LONG) override { return S_OK; }

private:
    // Private, so that the object can be destroyed only through Release.
    ~ByteCopyDmo() { ClearType(); }
    HRESULT Info(DWORD i, DWORD* pdw) {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pdw) return E_POINTER;
        *pdw = 0;
        return S_OK;
    }
    HRESULT Current(DMO_MEDIA_TYPE* pmt) {
        if (!m_fType) return DMO_E_TYPE_NOT_SET;
        return pmt ? MoCopyMediaType(pmt, &m_mt) : E_POINTER;
    }
    // The flag makes a second call harmless, so SetInputType and the destructor can both call this
    // without looking first.
    void ClearType() {
        if (m_fType) MoFreeMediaType(&m_mt);
        m_fType = false;
    }

    // The creator's reference, which DecodeInContainer gives back after the append.
    LONG volatile m_cRef = 1;
    DMO_MEDIA_TYPE m_mt = {};
    bool m_fType = false;
    // Input taken but not yet given out, oldest byte first.
    std::vector<BYTE> m_bytes;
};

// What one run of Drive collects. The run by hand fills one of these as the reference, and each
// container run is compared with it.
struct Output {
    std::vector<BYTE> bytes;
    std::string timeGap;   // empty while the time stamps follow the bytes
    // Output bytes whose time stamp was looked at, up to and including the first one that was off.
    // Zero means that no output carried a stamp, which Run treats as a failure.
    ULONGLONG cbStamped = 0;
    DWORD cInputs = 0;     // input buffers taken
    DWORD cKept = 0;       // of them, still referenced by the DMO when ProcessInput returned
};

// Feeds the MP3 in pieces of varied sizes, the first stamped 0, and takes
// output after each until the DMO has no more; DMO_E_NOTACCEPTING means
// take output first. A discontinuity ends the stream. With fRewrite the
// client overwrites each input buffer as soon as ProcessInput has taken it,
// as a client that uses one buffer for every sample does.
HRESULT Drive(IMediaObject* pDmo, const std::vector<BYTE>& mp3, bool fRewrite, Output* pOut, std::string* pWhy) {
    HRESULT hr = pDmo->AllocateStreamingResources();
    (void)hr;   // optional for the runtime's decoder
    // One output buffer serves all the calls; its contents are copied away after each.
    ComPtr<ClientBuffer> pOutBuf = ComPtr<ClientBuffer>::Adopt(ClientBuffer::Create(8192));
    const DWORD cbFrame = 2 * kChannels;
    // Takes output until the DMO returns S_FALSE or an empty buffer. The limit on the rounds turns
    // a DMO that never finishes into an error instead of a hang.
    auto drain = [&]() -> HRESULT {
        for (int guard = 0; guard < 100000; ++guard) {
            DMO_OUTPUT_DATA_BUFFER db;
            ZeroMemory(&db, sizeof(db));
            // The length must go back to 0 before each call, since a DMO such as ByteCopyDmo
            // writes behind the data already there.
            pOutBuf->SetLength(0);
            db.pBuffer = pOutBuf.Get();
            DWORD dwStatus = 0;
            const HRESULT hrOut = pDmo->ProcessOutput(0, 1, &db, &dwStatus);
            if (FAILED(hrOut)) return *pWhy = "ProcessOutput " + Hr(hrOut), hrOut;
            const DWORD cb = pOutBuf->Length();
            // Only the first gap is kept; once timeGap has text, later stamps are not examined.
            if (cb && (db.dwStatus & DMO_OUTPUT_DATA_BUFFERF_TIME) && pOut->timeGap.empty()) {
                // The decoder stamps each MP3 frame of 1152 sound frames
                // with its duration cut to whole units: a unit a frame.
                const ULONGLONG frames = pOut->bytes.size() / cbFrame;
                // The bytes collected so far give the start time of this buffer in units of 100
                // ns, so this must run before the insert below. After 44100 frames the expected
                // time is 10000000, and the slack is 1 + 44100 / 1152 = 39 units.
                const double want = double(frames) * 1e7 / kRate;
                const double slack = 1.0 + double(frames / 1152);
                if (std::fabs(double(db.rtTimestamp) - want) > slack)
                    pOut->timeGap = "output at byte " + std::to_string(pOut->bytes.size()) + " stamped " +
                                    std::to_string(db.rtTimestamp) + ", expected " + std::to_string(llround(want));
                pOut->cbStamped += cb;
            }
            pOut->bytes.insert(pOut->bytes.end(), pOutBuf->Data(), pOutBuf->Data() + cb);
            // S_FALSE can come with data, so the bytes are stored before the test.
            if (hrOut == S_FALSE || cb == 0) return S_OK;
        }
        return *pWhy = "ProcessOutput never ends", E_FAIL;
    };
    // The sizes are used in turn and do not follow the MP3 frames, so most pieces end inside one.
    // The DMO has to join the parts itself.
    static const DWORD kPieces[] = {1000, 417, 3000, 77, 2048};
    for (size_t pos = 0, k = 0; pos < mp3.size(); ++k) {
        const size_t cb = std::min<size_t>(mp3.size() - pos, kPieces[k % 5]);
        // A new buffer for each piece, so that its reference count says something about this piece
        // alone.
        ComPtr<ClientBuffer> pIn = ComPtr<ClientBuffer>::Adopt(ClientBuffer::Create(DWORD(cb)));
        memcpy(pIn->Data(), mp3.data() + pos, cb);
        pIn->SetLength(DWORD(cb));
        // Only the first piece carries a time stamp, 0. The DMO must work out all later times
        // itself, which is what the check in drain looks at.
        const DWORD dwFlags = pos == 0 ? DWORD(DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME) : 0;
        // A refused buffer is offered again after output has been taken. After 100 retries the
        // refusal is returned as an error, so a DMO that never accepts cannot hold up the test.
        for (int tries = 0;; ++tries) {
            hr = pDmo->ProcessInput(0, pIn.Get(), dwFlags, 0, 0);
            if (hr != HRESULT(DMO_E_NOTACCEPTING) || tries == 100) break;
            if (FAILED(hr = drain())) return hr;
        }
        if (FAILED(hr)) return *pWhy = "ProcessInput at byte " + std::to_string(pos) + ": " + Hr(hr), hr;
        ++pOut->cInputs;
        // The test holds one reference, so more than one means that the DMO kept the buffer. This
        // has to be read before drain, because taking output may let the DMO release it.
        if (pIn->Refs() > 1) ++pOut->cKept;
        // Done before the output is taken, so a DMO that still reads from the client's buffer
        // would decode the overwritten bytes.
        if (fRewrite) memset(pIn->Data(), 0x55, cb);
        if (FAILED(hr = drain())) return hr;
        pos += cb;
    }
    // Announces that no more input belongs to this stream, so that the last drain can collect what
    // the DMO was still holding back.
    pDmo->Discontinuity(0);
    if (FAILED(hr = drain())) return hr;
    pDmo->FreeStreamingResources();
    return S_OK;
}

// Produces the reference: the decoder alone, without the container, with the same types and the
// same input pieces. The input type is set first because the decoder's output types depend on it.
// The format structures are locals that live until Drive returns.
HRESULT DecodeByHand(const std::vector<BYTE>& mp3, bool fRewrite, Output* pOut, std::string* pWhy) {
    ComPtr<IMediaObject> pDecoder;
    HRESULT hr = CoCreateInstance(kMp3DecoderDmo, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  pDecoder.PutVoid());
    if (FAILED(hr)) return *pWhy = "the decoder cannot be created: " + Hr(hr), hr;
    Mp3WaveFormat mp3Format;
    WAVEFORMATEX wfx;
    const DMO_MEDIA_TYPE in = Mp3Type(&mp3Format), out = PcmType(&wfx);
    if (FAILED(hr = pDecoder->SetInputType(0, &in, 0))) return *pWhy = "decoder SetInputType " + Hr(hr), hr;
    if (FAILED(hr = pDecoder->SetOutputType(0, &out, 0))) return *pWhy = "decoder SetOutputType " + Hr(hr), hr;
    return Drive(pDecoder.Get(), mp3, fRewrite, pOut, pWhy);
}

enum class Chain { Decoder, DecoderGain, CopyDecoderCopy };

// Creates a new container for each case, sets its input type, appends the chain in order and sets
// the output type once the chain is complete. It then uses the same Drive as the run by hand, so
// any difference in the output comes from the container or its chain.
HRESULT DecodeInContainer(Chain chain, const std::vector<BYTE>& mp3, bool fRewrite, Output* pOut, std::string* pWhy) {
    ComPtr<IMediaObject> pContainer;
    HRESULT hr = CoCreateInstance(CLSID_QvxContainerDMO, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                  pContainer.PutVoid());
    if (FAILED(hr)) return *pWhy = "CoCreateInstance " + Hr(hr), hr;
    ComPtr<IQvxDmoManager> pManager;
    if (FAILED(hr = pContainer->QueryInterface(IID_IQvxDmoManager, pManager.PutVoid())))
        return *pWhy = "IQvxDmoManager " + Hr(hr), hr;
    Mp3WaveFormat mp3Format;
    WAVEFORMATEX wfx;
    const DMO_MEDIA_TYPE in = Mp3Type(&mp3Format), out = PcmType(&wfx);
    if (FAILED(hr = pContainer->SetInputType(0, &in, 0))) return *pWhy = "SetInputType " + Hr(hr), hr;
    if (chain == Chain::CopyDecoderCopy) {
        ByteCopyDmo* pCopy = new ByteCopyDmo;
        hr = pManager->AppendDmo(pCopy, "byte copy", 0, 0, nullptr, nullptr);
        // Gives back the creator's reference before hr is tested, so this happens on both
        // outcomes. After a failed append it is what frees the object, unless someone else still
        // holds it.
        pCopy->Release();
        if (FAILED(hr)) return *pWhy = "append the byte copy " + Hr(hr), hr;
    }
    ComPtr<IMediaObject> pDecoder;
    // The only append that names a type: the decoder's output is fixed to the same PCM format that
    // the run by hand uses.
    if (FAILED(hr = pManager->AppendDmoByClsid(kMp3DecoderDmo, "decoder", pDecoder.Put(), 0, 0, nullptr, &out)))
        return *pWhy = "append the decoder " + Hr(hr), hr;
    if (chain != Chain::Decoder) {
        const bool fGain = chain == Chain::DecoderGain;
        ComPtr<IMediaObject> pDmo;
        hr = pManager->AppendDmoByClsid(fGain ? CLSID_QvxSampleGain : CLSID_QvxSampleCopy, fGain ? "gain" : "copy",
                                        pDmo.Put(), 0, 0, nullptr, nullptr);
        if (FAILED(hr)) return *pWhy = "append the last DMO " + Hr(hr), hr;
        ComPtr<IQvxSampleParams> pParams;
        // Only the gain has a parameter to set. For the copy, fGain is false and neither call is
        // made.
        if (fGain && (FAILED(hr = pDmo->QueryInterface(IID_IQvxSampleParams, pParams.PutVoid())) ||
                      FAILED(hr = pParams->SetParameter("gain", kGain))))
            return *pWhy = "set the gain " + Hr(hr), hr;
    }
    if (FAILED(hr = pContainer->SetOutputType(0, &out, 0))) return *pWhy = "SetOutputType " + Hr(hr), hr;
    return Drive(pContainer.Get(), mp3, fRewrite, pOut, pWhy);
}

// Applies the sample gain to the PCM decoded by hand, 4 bytes a frame. If the DSP refuses its
// configuration the result is empty, which cannot equal real decoder output, so the check fails.
std::vector<BYTE> WithGain(const std::vector<BYTE>& pcm) {
    GainDsp gain;
    GainParams p;
    p.gain = kGain;
    std::vector<BYTE> out(pcm.size());
    if (!gain.Configure(MakeSampleFormatPcm16(kChannels, kRate), p)) return {};
    gain.Process(pcm.data(), out.data(), DWORD(pcm.size() / (2 * kChannels)));
    return out;
}

int Run(const std::wstring& mp3Path) {
    Checks checks;
    std::vector<BYTE> mp3;
    if (!checks.Check(ReadFileBytes(mp3Path, &mp3) && mp3.size() > 1000, "mp3: the MP3 file is read",
                      Narrow(mp3Path.c_str())))
        return checks.Finish();
    Output byHand;
    std::string why;
    HRESULT hr = DecodeByHand(mp3, false, &byHand, &why);
    // About two seconds of sound, give or take the encoder's padding.
    const size_t cbSecond = kRate * 2 * kChannels;
    // One second is 44100 * 4 = 176400 bytes, so between 176400 and 529200 are accepted around the
    // nominal 352800. All later comparisons rest on this output, hence the early return.
    if (!checks.Check(SUCCEEDED(hr) && byHand.bytes.size() > cbSecond && byHand.bytes.size() < 3 * cbSecond,
                      "mp3: the decoder driven by hand decodes about two seconds",
                      SUCCEEDED(hr) ? std::to_string(byHand.bytes.size()) + " bytes" : why))
        return checks.Finish();
    printf("     the decoder by hand: %zu bytes, %llu of them stamped%s%s\n", byHand.bytes.size(),
           static_cast<unsigned long long>(byHand.cbStamped), byHand.timeGap.empty() ? "" : "; ",
           byHand.timeGap.c_str());
    // What the runtime's decoder does with the input it keeps.
    Output rewritten;
    // This run is only reported and not checked, as it shows how the decoder itself treats its
    // input. It helps in reading the rewriting case below.
    hr = DecodeByHand(mp3, true, &rewritten, &why);
    printf("     the decoder still holds %lu of %lu input buffers when ProcessInput returns; a client's rewrite "
           "after the call %s its output\n",
           static_cast<unsigned long>(byHand.cKept), static_cast<unsigned long>(byHand.cInputs),
           FAILED(hr) ? "fails" : rewritten.bytes == byHand.bytes ? "does not change" : "changes");

    struct Case {
        const char* name;
        Chain chain;
        bool fRewrite;
    };
    // The second case overwrites each input buffer once it has been taken, yet is held to the same
    // reference as the first. The container's output must therefore not depend on what the client
    // does with a buffer after the call.
    const Case cases[] = {
        {"[decoder]", Chain::Decoder, false},
        {"[decoder], the client rewriting its buffers after each call", Chain::Decoder, true},
        {"[decoder, gain]", Chain::DecoderGain, false},
        {"[byte copy, decoder, copy]", Chain::CopyDecoderCopy, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string("mp3: ") + c.name;
        Output got;
        hr = DecodeInContainer(c.chain, mp3, c.fRewrite, &got, &why);
        if (!checks.Check(SUCCEEDED(hr), name + " streams", why)) continue;
        // The copies leave the audio alone, so all chains but the one with the gain must give the
        // decoder's own bytes.
        const std::vector<BYTE> want = c.chain == Chain::DecoderGain ? WithGain(byHand.bytes) : byHand.bytes;
        checks.Check(got.bytes == want, name + " equals the decoder by hand byte for byte",
                     FirstDifference(got.bytes, want));
        // Requires at least one stamped output, because an empty timeGap alone would also pass
        // when no stamps were given.
        checks.Check(got.cbStamped > 0 && got.timeGap.empty(), name + " time stamps are continuous",
                     got.cbStamped ? got.timeGap : "no output carries a time stamp");
    }
    // The decoders and containers were local to functions that have returned, so no reference of
    // this test is left to keep the modules loaded.
    CheckModulesUnload(&checks, {L"QvxContainerDMO.dll", L"QvxSampleDmos.dll"});
    return checks.Finish();
}

// Writes two seconds of the test signal as a 16-bit wave file, to be encoded outside this program
// and passed to the run mode afterwards.
int WriteSignal(const std::wstring& path) {
    Checks checks;
    checks.Check(WriteWave(path, Bytes16(MakeSignal16(kFrames, kChannels)), kChannels, kRate, 16),
                 "mp3: the signal to encode is written", Narrow(path.c_str()));
    return checks.Finish();
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
    if (argc != 3 || (std::wstring(argv[1]) != L"wave" && std::wstring(argv[1]) != L"run")) {
        fputs("usage: qvxmp3test wave <wave file to write>\n       qvxmp3test run <mp3 file>\n", stderr);
        return 2;
    }
    // Handled before COM is started, since writing the file needs none of it.
    if (std::wstring(argv[1]) == L"wave") return WriteSignal(argv[2]);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        printf("FAIL COM cannot start: %s\n", Hr(hr).c_str());
        return 1;
    }
    StartWatchdog(120, "qvxmp3test");
    // All COM pointers are released inside Run, so CoUninitialize may follow directly.
    const int rc = Run(argv[1 + 1]);
    CoUninitialize();
    return rc;
}
