// qvxdsoundtest: the container as an effect of a DirectSound buffer. A 16-bit
// stereo buffer gets the container through SetFX (its class alone); the
// chain is then built through GetObjectInPath and IQvxDmoManager, with a tap
// of this program's own last in it: an in-place DMO that records every
// Process call the mixer's path makes. The buffer plays once; what the tap
// saw must equal the buffer's samples as float (x / 32768) run through the
// sample DSP directly, sample for sample. Chains: [gain 0.5, tap],
// [gain 0.5, delay, tap] and [gain 0.5, blockdc, tap] (through the
// container's streaming face: the block DC remover does not work in place),
// and [gain 0.5, tap] with the gain removed while the buffer plays.
//
//   qvxdsoundtest [folder]   with a folder: what the tap saw goes there, one
//                            file of raw float samples a chain
//
// Prints one line per check and "N passed, N failed"; the exit status is 0
// when every check passed.
#include "tests/windows/GraphKit.h"
#include "tests/windows/WinTest.h"

#include "samples/SampleDmos.h"
#include "samples/SampleDsp.h"
#include "support/ComPtr.h"
#include "qvxdmo.h"
#include "qvxsamples.h"

#include <audioclient.h>
#include <dsound.h>
#include <mmdeviceapi.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr WORD kChannels = 2;
constexpr DWORD kBlockFrames = 256;   // the block DC remover's default block
// The gain, delay, feedback and mix values go to the DMOs through SetParam and to the DSP objects
// in Expected. Both sides must use the same constants, or the exact comparison in Run fails.
constexpr double kGain = 0.5;
constexpr double kDelayMs = 50;
constexpr double kFeedback = 0.4;
constexpr double kMix = 0.5;

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00AA00389B71}
constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {6825A449-7524-4D82-920F-50E36AB3AB1E}
constexpr IID kIidDirectSoundBuffer8 = {0x6825A449, 0x7524, 0x4D82, {0x92, 0x0F, 0x50, 0xE3, 0x6A, 0xB3, 0xAB, 0x1E}};

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
constexpr CLSID kClsidDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// {A95664D2-9614-4F35-A746-DE8DB63617E6}
constexpr IID kIidDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// {1CB9AD4C-DBFA-4C32-B178-C2F568A703B2}
constexpr IID kIidAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};

// The buffer's rate: the device's own, so that the mixer resamples nothing
// before the effects (it does resample a buffer of another rate, and still
// gives the effects the buffer's rate as their type).
DWORD g_rate = 48000;
// One second of sound has as many frames as the rate has hertz. MakeSignal16 and Expected both
// size their data by this, so g_rate must have its final value before the signal is made.
DWORD Frames() { return g_rate; }   // one second

// Reads the shared mix format of the default render endpoint and takes its sample rate. *pRate is
// written only on success, and COM must already be started on the calling thread.
HRESULT DeviceMixRate(DWORD* pRate) {
    ComPtr<IMMDeviceEnumerator> pEnum;
    HRESULT hr = CoCreateInstance(kClsidDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, kIidDeviceEnumerator,
                                  pEnum.PutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IMMDevice> pDevice;
    hr = pEnum->GetDefaultAudioEndpoint(eRender, eConsole, pDevice.Put());
    if (FAILED(hr)) return hr;
    ComPtr<IAudioClient> pClient;
    hr = pDevice->Activate(kIidAudioClient, CLSCTX_INPROC_SERVER, nullptr, pClient.PutVoid());
    if (FAILED(hr)) return hr;
    WAVEFORMATEX* pwfx = nullptr;
    hr = pClient->GetMixFormat(&pwfx);
    if (FAILED(hr)) return hr;
    *pRate = pwfx->nSamplesPerSec;
    // GetMixFormat allocates the structure with the COM task allocator and leaves it to the caller
    // to free.
    CoTaskMemFree(pwfx);
    return S_OK;
}

// What the tap was given, in call order.
struct TapRecord {
    // All audio in order of arrival, whether it came through Process or ProcessInput. This is what
    // Run compares and dumps.
    std::vector<BYTE> bytes;
    // Counts in-place calls only. It stays 0 when the audio arrives through ProcessInput, which is
    // how Run tells the two faces apart.
    DWORD cCalls = 0;
    DWORD cZeroCalls = 0;
    std::vector<size_t> callStarts;   // byte offset of each in-place call
    // The tick count at each in-place call, one entry for each entry in callStarts.
    std::vector<DWORD> callTicks;
    DWORD cStreamed = 0;   // bytes given through ProcessInput instead
    // Valid only while fType is true. It owns a separately allocated format block, so a plain copy
    // of a TapRecord would share that block and it could be freed twice; Tap::Record makes a deep
    // copy for this reason.
    DMO_MEDIA_TYPE mt = {};
    bool fType = false;
};

// The tap: takes any type, keeps it from input to output, changes no byte.
class Tap final : public IMediaObject, public IMediaObjectInPlace {
public:
    Tap() { InitializeCriticalSection(&m_cs); }
    // Release runs this when the last reference goes, so no caller is left to hold the lock and
    // the type can be freed without it.
    ~Tap() {
        if (m_rec.fType) MoFreeMediaType(&m_rec.mt);
        DeleteCriticalSection(&m_cs);
    }
    // Polled by the test while the mixer is calling Process, hence the lock.
    DWORD Calls() {
        Guard g(this);
        return m_rec.cCalls;
    }
    // Takes a snapshot under the lock. The fields are copied one by one because mt needs a format
    // block of its own. The caller owns r.mt and must free it when r.fType is true; if the copy of
    // the type fails, fType is false and there is nothing to free.
    TapRecord Record() {
        EnterCriticalSection(&m_cs);
        TapRecord r;
        r.bytes = m_rec.bytes;
        r.cCalls = m_rec.cCalls;
        r.cZeroCalls = m_rec.cZeroCalls;
        r.callStarts = m_rec.callStarts;
        r.callTicks = m_rec.callTicks;
        r.cStreamed = m_rec.cStreamed;
        r.fType = m_rec.fType && SUCCEEDED(MoCopyMediaType(&r.mt, &m_rec.mt));
        LeaveCriticalSection(&m_cs);
        return r;
    }

    // The two base interfaces each carry an IUnknown of their own. A query for IUnknown is
    // answered with the IMediaObject one whichever face it came through, since COM compares that
    // pointer to decide whether two interfaces belong to one object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaObject))
            *ppv = static_cast<IMediaObject*>(this);
        else if (IsEqualIID(riid, IID_IMediaObjectInPlace))
            *ppv = static_cast<IMediaObjectInPlace*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG c = InterlockedDecrement(&m_cRef);
        if (c == 0) delete this;
        return ULONG(c);
    }

    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pIn, DWORD* pOut) override {
        if (!pIn || !pOut) return E_POINTER;
        *pIn = *pOut = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, DWORD* p) override { return p ? (*p = 0, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, DWORD* p) override { return p ? (*p = 0, S_OK) : E_POINTER; }
    // The tap has no preferred type to offer, so the caller has to propose one through
    // SetInputType.
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD, DWORD, DMO_MEDIA_TYPE*) override { return DMO_E_NO_MORE_ITEMS; }
    // Offers a single output type, the one set on the input, so there is nothing to list until an
    // input type is set. A null pmt only asks whether that entry exists.
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD, DWORD dwIndex, DMO_MEDIA_TYPE* pmt) override {
        Guard g(this);
        if (dwIndex || !m_rec.fType) return DMO_E_NO_MORE_ITEMS;
        return pmt ? MoCopyMediaType(pmt, &m_rec.mt) : S_OK;
    }
    // Clear comes before the null check because a clearing call needs no type, and a test-only
    // call returns before the stored type is touched. The old type is freed before the new copy
    // overwrites it; if that copy fails, fType becomes false and the block already freed is not
    // used again.
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override {
        Guard g(this);
        if (dwFlags & DMO_SET_TYPEF_CLEAR) {
            if (m_rec.fType) MoFreeMediaType(&m_rec.mt);
            m_rec.fType = false;
            return S_OK;
        }
        if (!pmt) return E_POINTER;
        if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
        if (m_rec.fType) MoFreeMediaType(&m_rec.mt);
        m_rec.fType = SUCCEEDED(MoCopyMediaType(&m_rec.mt, pmt));
        return m_rec.fType ? S_OK : E_OUTOFMEMORY;
    }
    // Stores nothing, because the input type serves for both sides. While no input type is set,
    // any non-null type passes.
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override {
        Guard g(this);
        if (dwFlags & DMO_SET_TYPEF_CLEAR) return S_OK;
        if (!pmt) return E_POINTER;
        // Output is input: only the input's own type.
        if (m_rec.fType && (!IsEqualGUID(pmt->subtype, m_rec.mt.subtype) || pmt->cbFormat != m_rec.mt.cbFormat ||
                            memcmp(pmt->pbFormat, m_rec.mt.pbFormat, pmt->cbFormat) != 0))
            return DMO_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }
    // The caller receives its own copy of the format block and has to free it with
    // MoFreeMediaType.
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, DMO_MEDIA_TYPE* pmt) override {
        Guard g(this);
        return m_rec.fType ? MoCopyMediaType(pmt, &m_rec.mt) : DMO_E_TYPE_NOT_SET;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD s, DMO_MEDIA_TYPE* pmt) override {
        return GetInputCurrentType(s, pmt);
    }
    // A minimum size of 1 and an alignment of 1 mean that the tap itself forces no block size on
    // the chain.
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD, DWORD* pcb, DWORD* pLook, DWORD* pAlign) override {
        *pcb = 1;
        *pLook = 0;
        *pAlign = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD, DWORD* pcb, DWORD* pAlign) override {
        *pcb = 1;
        *pAlign = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD, REFERENCE_TIME) override { return E_NOTIMPL; }
    // Drops the output still waiting but leaves the record alone: the record is the evidence the
    // test reads later.
    HRESULT STDMETHODCALLTYPE Flush() override {
        Guard g(this);
        m_held.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override { return S_OK; }
    // Uses the same condition as ProcessInput: new input is accepted only once the held bytes have
    // all been given out.
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD* p) override {
        Guard g(this);
        *p = m_held.empty() ? DMO_INPUT_STATUSF_ACCEPT_DATA : 0;
        return S_OK;
    }
    // The input is copied twice, to m_held for ProcessOutput to pass on and to the record for the
    // comparison. Since the bytes are copied, the tap needs no reference to the caller's buffer
    // after it returns.
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMediaBuffer* pBuffer, DWORD, REFERENCE_TIME,
                                           REFERENCE_TIME) override {
        Guard g(this);
        if (!m_held.empty()) return DMO_E_NOTACCEPTING;
        BYTE* pb = nullptr;
        DWORD cb = 0;
        HRESULT hr = pBuffer->GetBufferAndLength(&pb, &cb);
        if (FAILED(hr)) return hr;
        m_held.assign(pb, pb + cb);
        m_rec.bytes.insert(m_rec.bytes.end(), pb, pb + cb);
        m_rec.cStreamed += cb;
        return S_OK;
    }
    // Appends held bytes after whatever the output buffer already contains, and returns S_FALSE
    // when nothing is held.
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* pOut, DWORD* pdwStatus) override {
        Guard g(this);
        *pdwStatus = 0;
        pOut[0].dwStatus = 0;
        if (m_held.empty()) return S_FALSE;
        BYTE* pb = nullptr;
        DWORD cb = 0, cbMax = 0;
        pOut[0].pBuffer->GetBufferAndLength(&pb, &cb);
        pOut[0].pBuffer->GetMaxLength(&cbMax);
        // Gives the smaller of what is held and what still fits. With 2048 bytes held and an
        // output buffer of 1500 that already has 500 in it, 1000 bytes go out and 1048 stay.
        const DWORD cbGive = DWORD(m_held.size()) < cbMax - cb ? DWORD(m_held.size()) : cbMax - cb;
        memcpy(pb + cb, m_held.data(), cbGive);
        pOut[0].pBuffer->SetLength(cb + cbGive);
        m_held.erase(m_held.begin(), m_held.begin() + cbGive);
        // The flag asks the caller to come back for the rest. Until it does, ProcessInput answers
        // DMO_E_NOTACCEPTING.
        if (!m_held.empty()) pOut[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Lock(LONG) override { return S_OK; }

    // Only reads pData, so the audio goes on unchanged to the mixer.
    HRESULT STDMETHODCALLTYPE Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME, DWORD dwFlags) override {
        Guard g(this);
        ++m_rec.cCalls;
        // The flag marks a call made for an effect's tail, without new input. Such calls are
        // counted separately, but their bytes are recorded like the others.
        if (dwFlags & DMO_INPLACE_ZERO) ++m_rec.cZeroCalls;
        // Must come before the insert below: the size of the record is then the offset of this
        // call's first byte. Two calls of 3840 bytes give the starts 0 and 3840.
        m_rec.callStarts.push_back(m_rec.bytes.size());
        m_rec.callTicks.push_back(GetTickCount());
        m_rec.bytes.insert(m_rec.bytes.end(), pData, pData + ulSize);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IMediaObjectInPlace**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetLatency(REFERENCE_TIME* p) override { return p ? (*p = 0, S_OK) : E_POINTER; }

private:
    // Holds the tap's critical section for a scope, so that methods with several returns leave it
    // on each path.
    class Guard {
    public:
        explicit Guard(Tap* p) : m_p(p) { EnterCriticalSection(&m_p->m_cs); }
        ~Guard() { LeaveCriticalSection(&m_p->m_cs); }

    private:
        Tap* m_p;
    };
    // Starts at 1 for the creator, which is why PlayThroughChain takes the new object with Adopt.
    LONG volatile m_cRef = 1;
    // Guards m_rec and m_held, which the streaming calls change while the test reads the call
    // count and the record.
    CRITICAL_SECTION m_cs;
    TapRecord m_rec;
    // Streamed input not yet given out by ProcessOutput. In-place calls leave it untouched.
    std::vector<BYTE> m_held;
};

// Describes a type for check details and the log. A format block too short for WAVEFORMATEX is
// reported as such and not read.
std::string TypeText(const DMO_MEDIA_TYPE& mt) {
    if (mt.cbFormat < sizeof(WAVEFORMATEX) || !mt.pbFormat) return "no wave format";
    const auto* pwfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    char text[160];
    snprintf(text, sizeof(text), "tag %u, %u channels, %lu Hz, %u bits, block %u", pwfx->wFormatTag,
             pwfx->nChannels, static_cast<unsigned long>(pwfx->nSamplesPerSec), pwfx->wBitsPerSample,
             pwfx->nBlockAlign);
    return text;
}

// Accepts both ways of writing float: the plain IEEE float tag, or the extensible tag with the
// float subformat. SubFormat is read only when cbFormat covers the larger structure. The rate must
// equal g_rate, so this depends on Run having settled the rate first.
bool IsFloatStereo(const DMO_MEDIA_TYPE& mt) {
    if (mt.cbFormat < sizeof(WAVEFORMATEX) || !mt.pbFormat) return false;
    const auto* pwfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    const bool fFloatTag =
        pwfx->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
        (pwfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mt.cbFormat >= sizeof(WAVEFORMATEXTENSIBLE) &&
         IsEqualGUID(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mt.pbFormat)->SubFormat,
                     kSubtypeFloat));
    return fFloatTag && pwfx->nChannels == kChannels && pwfx->nSamplesPerSec == g_rate && pwfx->wBitsPerSample == 32;
}

// GainRemoved: [gain, tap] with the gain removed while the buffer plays.
enum class Chain { Gain, GainDelay, GainBlockDc, GainRemoved };

// The buffer's samples as the mixer hands them on, through the chain's DSP.
std::vector<BYTE> Expected(const std::vector<int16_t>& signal, Chain chain) {
    // Each 16-bit sample becomes one 4-byte float, with the channels interleaved as in the signal.
    std::vector<BYTE> f(signal.size() * 4);
    for (size_t i = 0; i < signal.size(); ++i) {
        // Dividing by a power of two is exact here, as a float's mantissa holds any 16-bit
        // integer: -32768 becomes -1.0 and 16384 becomes 0.5. The comparison can therefore demand
        // identical bits.
        const float v = float(signal[i]) / 32768.0f;
        memcpy(&f[4 * i], &v, 4);
    }
    const SampleAudioFormat fmt = MakeSampleFormatFloat(kChannels, g_rate);
    GainDsp gain;
    GainParams gp;
    gp.gain = kGain;
    std::vector<BYTE> out(f.size());
    // An empty result means that a DSP refused its configuration. Run tests for it, because an
    // empty expectation would otherwise match anything.
    if (!gain.Configure(fmt, gp)) return {};
    // The gain comes first in each chain, so its output is the input of the delay or the block DC
    // remover below.
    gain.Process(f.data(), out.data(), Frames());
    if (chain == Chain::GainDelay) {
        DelayDsp delay;
        DelayParams dp;
        dp.delayMs = kDelayMs;
        dp.feedback = kFeedback;
        dp.mix = kMix;
        if (!delay.Configure(fmt, dp)) return {};
        std::vector<BYTE> delayed(out.size());
        delay.Process(out.data(), delayed.data(), Frames());
        out.swap(delayed);
    }
    if (chain == Chain::GainBlockDc) {
        // Whole blocks only: the last, shorter one waits for more input.
        BlockDcDsp dc;
        if (!dc.Configure(fmt)) return {};
        // At 48000 Hz this is 48000 / 256 = 187 blocks, or 47872 frames. The last 128 frames do
        // not fill a block and are left out of the expected data.
        const DWORD cBlocks = Frames() / kBlockFrames;
        std::vector<BYTE> blocked(size_t(cBlocks) * kBlockFrames * kChannels * 4);
        for (DWORD b = 0; b < cBlocks; ++b) {
            // A block is 256 * 2 * 4 = 2048 bytes, so block 3 starts at byte 6144 in both buffers.
            const size_t at = size_t(b) * kBlockFrames * kChannels * 4;
            dc.Process(out.data() + at, blocked.data() + at, kBlockFrames);
        }
        out.swap(blocked);
    }
    return out;
}

// Describes the first float that differs, or returns an empty string when there is none. Bytes are
// compared, not values, so 0.0 and -0.0 count as different. Too few bytes in got is a difference,
// but extra bytes after the end of want are accepted, since the mixer goes on calling for a while
// after the buffer has ended.
std::string FloatDifference(const std::vector<BYTE>& got, const std::vector<BYTE>& want) {
    const size_t n = std::min(got.size(), want.size()) / 4;
    for (size_t i = 0; i < n; ++i) {
        if (memcmp(&got[4 * i], &want[4 * i], 4) == 0) continue;
        float g, w;
        memcpy(&g, &got[4 * i], 4);
        memcpy(&w, &want[4 * i], 4);
        char text[160];
        // The index runs over interleaved samples: i = 5 is frame 2, channel 1. Nine significant
        // digits are enough to tell any two different floats apart.
        snprintf(text, sizeof(text), "frame %zu channel %zu: %.9g, want %.9g", i / kChannels, i % kChannels, g, w);
        return text;
    }
    if (got.size() < want.size()) return "the tap saw " + std::to_string(got.size()) + " bytes of " +
                                          std::to_string(want.size());
    return std::string();
}

// Needs an HRESULT named hr and a std::string* named pWhy in the function that uses it. On failure
// it stores the step and the error text in *pWhy and returns hr from that function; the do/while
// makes it a single statement after an if.
#define DS_TRY(expr, what)                                              \
    do {                                                                \
        hr = (expr);                                                    \
        if (FAILED(hr)) return *pWhy = std::string(what) + " " + Hr(hr), hr; \
    } while (0)

// Sets a parameter by name through IQvxSampleParams. A DMO without that interface returns the
// error of its QueryInterface.
HRESULT SetParam(IMediaObject* pDmo, const char* pszName, double value) {
    ComPtr<IQvxSampleParams> pParams;
    HRESULT hr = pDmo->QueryInterface(IID_IQvxSampleParams, pParams.PutVoid());
    return FAILED(hr) ? hr : pParams->SetParameter(pszName, value);
}

// Plays the buffer once through the chain; *pTap gets what the tap saw.
HRESULT PlayThroughChain(IDirectSound8* pDs, Chain chain, const std::vector<int16_t>& signal, Checks* pChecks,
                         const std::string& name, TapRecord* pTap, std::string* pWhy) {
    HRESULT hr;
    WAVEFORMATEX wfx = {};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = kChannels;
    wfx.nSamplesPerSec = g_rate;
    wfx.wBitsPerSample = 16;
    // Two bytes for each of two channels make 4 bytes a frame, which at 48000 Hz gives 192000
    // bytes a second.
    wfx.nBlockAlign = 2 * kChannels;
    wfx.nAvgBytesPerSec = g_rate * wfx.nBlockAlign;
    DSBUFFERDESC desc = {};
    desc.dwSize = sizeof(desc);
    // DSBCAPS_CTRLFX is what allows SetFX on this buffer. DSBCAPS_GLOBALFOCUS keeps it audible
    // when another window has the focus, which matters because the program shows no window of its
    // own.
    desc.dwFlags = DSBCAPS_CTRLFX | DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;
    // signal.size() counts the samples of both channels, so two bytes each give the whole buffer.
    desc.dwBufferBytes = DWORD(signal.size() * 2);
    desc.lpwfxFormat = &wfx;
    ComPtr<IDirectSoundBuffer> pBuffer;
    DS_TRY(pDs->CreateSoundBuffer(&desc, pBuffer.Put(), nullptr), "CreateSoundBuffer");
    ComPtr<IDirectSoundBuffer8> pBuffer8;
    // CreateSoundBuffer hands out the older interface; SetFX and GetObjectInPath exist only on
    // IDirectSoundBuffer8.
    DS_TRY(pBuffer->QueryInterface(kIidDirectSoundBuffer8, pBuffer8.PutVoid()), "IDirectSoundBuffer8");

    void* pv1 = nullptr;
    void* pv2 = nullptr;
    DWORD cb1 = 0, cb2 = 0;
    DS_TRY(pBuffer8->Lock(0, desc.dwBufferBytes, &pv1, &cb1, &pv2, &cb2, 0), "Lock");
    // A lock of the whole buffer from offset 0 does not wrap around, so the first region covers it
    // all and the second stays empty.
    memcpy(pv1, signal.data(), cb1);
    DS_TRY(pBuffer8->Unlock(pv1, cb1, pv2, cb2), "Unlock");

    DSEFFECTDESC fx = {};
    fx.dwSize = sizeof(fx);
    fx.guidDSFXClass = CLSID_QvxContainerDMO;
    DWORD dwResult = 0;
    // DirectSound takes effects only while the buffer is neither locked nor playing, so this has
    // to stay between Unlock and Play.
    hr = pBuffer8->SetFX(1, &fx, &dwResult);
    pChecks->Check(SUCCEEDED(hr), name + ": SetFX takes the container by its class", Hr(hr));
    if (FAILED(hr)) return *pWhy = "SetFX " + Hr(hr), hr;

    ComPtr<IQvxDmoManager> pManager;
    // Returns the instance that DirectSound created for SetFX, not a new one. Edits made through
    // this manager therefore change the chain the mixer runs.
    hr = pBuffer8->GetObjectInPath(CLSID_QvxContainerDMO, 0, IID_IQvxDmoManager, pManager.PutVoid());
    pChecks->Check(SUCCEEDED(hr), name + ": GetObjectInPath gives the container's IQvxDmoManager", Hr(hr));
    if (FAILED(hr)) return *pWhy = "GetObjectInPath " + Hr(hr), hr;
    ComPtr<IMediaObject> pContainer;
    DS_TRY(pManager->QueryInterface(IID_IMediaObject, pContainer.PutVoid()), "the container's IMediaObject");
    DMO_MEDIA_TYPE in = {}, out = {};
    // Read before any DMO is appended, so these are the types the container was given by
    // DirectSound, with nothing of the test's chain involved.
    const HRESULT hrIn = pContainer->GetInputCurrentType(0, &in);
    const HRESULT hrOut = pContainer->GetOutputCurrentType(0, &out);
    pChecks->Check(hrIn == S_OK && hrOut == S_OK && IsFloatStereo(in) && IsFloatStereo(out),
                   name + ": the mixer sets 32-bit float stereo on both sides",
                   (hrIn == S_OK ? TypeText(in) : Hr(hrIn)) + " / " + (hrOut == S_OK ? TypeText(out) : Hr(hrOut)));
    if (hrIn == S_OK) printf("     the mixer's type: %s\n", TypeText(in).c_str());
    // Each successful query left a format block that belongs to the caller.
    if (hrIn == S_OK) MoFreeMediaType(&in);
    if (hrOut == S_OK) MoFreeMediaType(&out);

    ComPtr<IMediaObject> pGain;
    // The order of the appends is the order of the chain. The gain comes first and so has index 0,
    // which the RemoveDmo call below relies on.
    DS_TRY(pManager->AppendDmoByClsid(CLSID_QvxSampleGain, "gain", pGain.Put(), 0, 0, nullptr, nullptr),
           "append the gain");
    // Parameters are set before Play, so that the first frame already goes through the values that
    // Expected uses.
    DS_TRY(SetParam(pGain.Get(), "gain", kGain), "set the gain");
    if (chain == Chain::GainDelay) {
        ComPtr<IMediaObject> pDelay;
        DS_TRY(pManager->AppendDmoByClsid(CLSID_QvxSampleDelay, "delay", pDelay.Put(), 0, 0, nullptr, nullptr),
               "append the delay");
        DS_TRY(SetParam(pDelay.Get(), "delay", kDelayMs), "set the delay");
        DS_TRY(SetParam(pDelay.Get(), "feedback", kFeedback), "set the feedback");
        DS_TRY(SetParam(pDelay.Get(), "mix", kMix), "set the mix");
    }
    if (chain == Chain::GainBlockDc) {
        ComPtr<IMediaObject> pDc;
        DS_TRY(pManager->AppendDmoByClsid(CLSID_QvxSampleBlockDc, "blockdc", pDc.Put(), 0, 0, nullptr, nullptr),
               "append the block DC remover");
    }
    // Adopt takes over the creator's reference. The test keeps it for polling Calls and reading
    // the record, whatever the container does with its own. The tap is appended last so that it
    // sees the output of all the DMOs before it.
    ComPtr<Tap> pTapDmo = ComPtr<Tap>::Adopt(new Tap);
    DS_TRY(pManager->AppendDmo(pTapDmo.Get(), "tap", 0, 0, nullptr, nullptr), "append the tap");
    // Stays -1 in the log if the container gives no in-place interface to ask.
    REFERENCE_TIME rtLatency = -1;
    ComPtr<IMediaObjectInPlace> pInPlace;
    if (SUCCEEDED(pManager->QueryInterface(IID_IMediaObjectInPlace, pInPlace.PutVoid())))
        pInPlace->GetLatency(&rtLatency);
    printf("     chain of %lu, latency %lld (100 ns)\n", static_cast<unsigned long>(pManager->GetDmoCount()),
           static_cast<long long>(rtLatency));

    DS_TRY(pBuffer8->SetCurrentPosition(0), "SetCurrentPosition");
    // Without the looping flag the buffer stops by itself at its end, and the status loop below
    // waits for that.
    DS_TRY(pBuffer8->Play(0, 0, 0), "Play");
    if (chain == Chain::GainRemoved) {
        // The mixer runs ahead of the sound: the edit comes after its fourth call.
        for (DWORD dwWait = GetTickCount(); pTapDmo->Calls() < 4 && GetTickCount() - dwWait < 5000;) Sleep(1);
        // Runs after the wait has ended, either at the fourth call or after 5 seconds; in the
        // second case the removal is tried all the same.
        hr = pManager->RemoveDmo(0);
        pChecks->Check(hr == S_OK, name + ": the gain is removed while the buffer plays", Hr(hr));
    }
    // One second of sound; the mixer goes on for a little while after.
    const DWORD dwStart = GetTickCount();
    DWORD dwStatus = DSBSTATUS_PLAYING;
    // Stops when the buffer is no longer playing, when GetStatus fails or after 15 seconds. The
    // difference of two unsigned tick counts stays right even if the counter wraps in between.
    while ((dwStatus & DSBSTATUS_PLAYING) && GetTickCount() - dwStart < 15000) {
        Sleep(50);
        if (FAILED(pBuffer8->GetStatus(&dwStatus))) break;
    }
    pChecks->Check(!(dwStatus & DSBSTATUS_PLAYING), name + ": the buffer plays to its end",
                   "still playing after 15 s");
    // Gives the mixer's last calls time to reach the tap before the buffer is stopped and the
    // record is taken. What comes after the signal's end does no harm, as the comparison ignores
    // extra bytes.
    Sleep(300);
    pBuffer8->Stop();
    *pTap = pTapDmo->Record();
    // The container goes with the buffer; the tap must not be called after.
    pManager.Reset();
    pContainer.Reset();
    pGain.Reset();
    pInPlace.Reset();
    pBuffer8.Reset();
    pBuffer.Reset();
    return S_OK;
}

// The edit takes effect between two of the mixer's calls: up to a call
// boundary the tap sees the gain's output, from there the buffer's samples.
void CheckEditWhilePlaying(Checks* pChecks, const std::string& name, const TapRecord& tap,
                           const std::vector<int16_t>& signal) {
    // Two references are needed: the signal with the gain for the part before the edit, and the
    // bare signal as float for the part after it.
    const std::vector<BYTE> withGain = Expected(signal, Chain::Gain);
    std::vector<BYTE> plain(signal.size() * 4);
    for (size_t i = 0; i < signal.size(); ++i) {
        const float v = float(signal[i]) / 32768.0f;
        memcpy(&plain[4 * i], &v, 4);
    }
    const size_t cb = std::min(tap.bytes.size(), plain.size());
    // Moves forward one float at a time while the tap's data equals the gain's output, and ends at
    // the first float that does not.
    size_t cbSwitch = 0;
    while (cbSwitch + 4 <= cb && memcmp(&tap.bytes[cbSwitch], &withGain[cbSwitch], 4) == 0) cbSwitch += 4;
    bool fBoundary = false;
    // The switch has to fall on the first byte of a recorded call. A change in the middle of a
    // call would mean that the edit took hold while a block was being processed.
    for (size_t at : tap.callStarts) fBoundary = fBoundary || at == cbSwitch;
    const std::vector<BYTE> gotRest(tap.bytes.begin() + cbSwitch, tap.bytes.begin() + cb);
    // Runs to the end of the signal, while gotRest ends with the tap's data. A record that is too
    // short therefore shows up as a difference.
    const std::vector<BYTE> wantRest(plain.begin() + cbSwitch, plain.end());
    const std::string diff = FloatDifference(gotRest, wantRest);
    char where[120];
    snprintf(where, sizeof(where), "switch at frame %zu of %zu", cbSwitch / (4 * kChannels),
             plain.size() / (4 * kChannels));
    printf("     %s\n", where);
    // A switch at 0 would mean that the gain was not heard at all, and one at the end that the
    // removal had no effect. Both fail the check.
    pChecks->Check(cbSwitch > 0 && cbSwitch < plain.size() && fBoundary && diff.empty(),
                   name + ": the tap sees the gain's output, then from one call on the buffer's samples",
                   std::string(where) + (fBoundary ? "" : ", not at a call boundary") +
                       (diff.empty() ? "" : "; after it " + diff));
}

// Does nothing without a folder, and a file that cannot be opened is skipped without affecting the
// checks. Characters awkward in a file name become underscores: "dsound [gain 0.5, tap]" is
// written as dsound__gain_0.5__tap_.f32.
void Dump(const std::wstring& dir, const char* pszName, const std::vector<BYTE>& bytes) {
    if (dir.empty()) return;
    std::wstring path = dir + L"\\";
    for (const char* p = pszName; *p; ++p) path += (*p == ' ' || *p == '[' || *p == ']' || *p == ',') ? L'_' : WCHAR(*p);
    path += L".f32";
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

int Run(const std::wstring& dumpDir) {
    Checks checks;
    ComPtr<IDirectSound8> pDs;
    HRESULT hr = DirectSoundCreate8(nullptr, pDs.Put(), nullptr);
    // Each later step needs the device, so the run ends here with the failed check counted.
    if (!checks.Check(SUCCEEDED(hr), "dsound: a DirectSound device opens", Hr(hr))) return checks.Finish();
    // DirectSound requires a window handle, and a console program has none of its own to give, so
    // the desktop window stands in.
    hr = pDs->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY);
    checks.Check(SUCCEEDED(hr), "dsound: SetCooperativeLevel", Hr(hr));
    DWORD dwRate = 0;
    hr = DeviceMixRate(&dwRate);
    // If the rate cannot be read or is below 8000, the check fails but the run goes on with the
    // default of 48000.
    if (checks.Check(SUCCEEDED(hr) && dwRate >= 8000, "dsound: the device's mix rate is known",
                     SUCCEEDED(hr) ? std::to_string(dwRate) + " Hz" : Hr(hr)))
        g_rate = dwRate;
    printf("     the device mixes at %lu Hz; the buffer takes that rate\n", static_cast<unsigned long>(g_rate));

    // Made only now because Frames() depends on g_rate. All the chains play this same signal.
    const std::vector<int16_t> signal = MakeSignal16(Frames(), kChannels);
    // The first two chains work in place; the block DC remover has no
    // in-place face, so the last runs through the container's streaming face.
    struct Case {
        const char* name;
        Chain chain;
        bool fInPlace;
    } cases[] = {{"dsound [gain 0.5, tap]", Chain::Gain, true},
                 {"dsound [gain 0.5, delay, tap]", Chain::GainDelay, true},
                 {"dsound [gain 0.5, blockdc, tap]", Chain::GainBlockDc, false},
                 {"dsound [gain 0.5, tap], the gain removed while playing", Chain::GainRemoved, true}};
    for (const Case& c : cases) {
        TapRecord tap;
        std::string why;
        // The record is filled only at the end of a successful run. After a failure there is no
        // media type to free, and the loop can go straight to the next chain.
        hr = PlayThroughChain(pDs.Get(), c.chain, signal, &checks, c.name, &tap, &why);
        if (!checks.Check(SUCCEEDED(hr), std::string(c.name) + ": the chain is built and played", why)) continue;
        printf("     the tap: %lu in-place calls (%lu with the zero flag), %lu bytes, %lu of them streamed\n",
               static_cast<unsigned long>(tap.cCalls), static_cast<unsigned long>(tap.cZeroCalls),
               static_cast<unsigned long>(tap.bytes.size()), static_cast<unsigned long>(tap.cStreamed));
        checks.Check(tap.fType && IsFloatStereo(tap.mt), std::string(c.name) + ": the tap is given float stereo",
                     tap.fType ? TypeText(tap.mt) : "no type");
        // The record's type is a deep copy that belongs to this loop; it is freed after its last
        // use in the check above.
        if (tap.fType) MoFreeMediaType(&tap.mt);
        // The two counters exclude each other here: in-place chains must stream no bytes, and the
        // block DC chain must make no in-place call. A chain that took the wrong path fails even
        // if its samples are right.
        if (c.fInPlace)
            checks.Check(tap.cCalls > 0 && tap.cStreamed == 0,
                         std::string(c.name) + ": the mixer's calls reach the tap through Process in place",
                         std::to_string(tap.cCalls) + " calls, " + std::to_string(tap.cStreamed) + " bytes streamed");
        else
            checks.Check(tap.cCalls == 0 && tap.cStreamed > 0,
                         std::string(c.name) + ": the mixer's calls reach the tap through the streaming face",
                         std::to_string(tap.cCalls) + " calls, " + std::to_string(tap.cStreamed) + " bytes streamed");
        Dump(dumpDir, c.name, tap.bytes);
        // Empty for the streaming chain, where front() and back() would have nothing to return.
        if (!tap.callTicks.empty())
            printf("     calls over %lu ms\n", static_cast<unsigned long>(tap.callTicks.back() - tap.callTicks.front()));
        // The moment of the removal differs from run to run, so no single expected buffer exists
        // and the switch has to be found in the data.
        if (c.chain == Chain::GainRemoved) {
            CheckEditWhilePlaying(&checks, c.name, tap, signal);
            continue;
        }
        const std::vector<BYTE> want = Expected(signal, c.chain);
        checks.Check(!want.empty() && FloatDifference(tap.bytes, want).empty(),
                     std::string(c.name) + ": the tap sees the buffer's samples through the DSP, sample for sample",
                     FloatDifference(tap.bytes, want));
    }
    // Released before the unload check, so that the DirectSound object cannot keep the effect's
    // modules in use.
    pDs.Reset();
    CheckModulesUnload(&checks, {L"QvxContainerDMO.dll", L"QvxSampleDmos.dll"});
    return checks.Finish();
}

}  // namespace

int wmain(int argc, WCHAR** argv) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        printf("FAIL COM cannot start: %s\n", Hr(hr).c_str());
        return 1;
    }
    StartWatchdog(120, "qvxdsoundtest");
    // Run's COM pointers are all released when it returns, so CoUninitialize comes after the last
    // of them.
    const int rc = Run(argc > 1 ? argv[1] : L"");
    CoUninitialize();
    return rc;
}
