// An example hosted DMO, written against the installed SDK alone: an audio
// effect that inverts the polarity of 16-bit PCM, in a module of its own with
// its class object and its registration.
//
// Build it (examples/CMakeLists.txt), register it (qvxregsvr on Linux,
// regsvr32 on Windows) and use it in a chain:
//
//   qvxhost process --chain '"QVX Example Invert",gain=0.5' in.wav out.wav
//
// It has no settings, so it offers no IPersistStream: the container leaves it
// out of a saved chain (and qvxhost says so).
#include <qvxsdk.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// {5B0E3C51-7A2D-4E8F-9C61-2D4B8A7E1F03}
const CLSID CLSID_QvxExampleInvert = {0x5B0E3C51, 0x7A2D, 0x4E8F, {0x9C, 0x61, 0x2D, 0x4B, 0x8A, 0x7E, 0x1F, 0x03}};
// An array rather than a pointer, because DllRegisterServer passes sizeof(kName) as the REG_SZ
// byte count, and that has to include the terminator.
const WCHAR kName[] = QVX_TEXT("QVX Example Invert");

// Objects and server locks alive: the module may unload at zero.
LONG g_cLocks = 0;

// 16-bit PCM with a wave format block.
bool IsPcm16(const DMO_MEDIA_TYPE* pmt) {
    // The format block is read only once the GUIDs say it is a wave format. Sixteen bytes reach
    // through wBitsPerSample, the last field tested below; the cbSize field behind it may be
    // absent.
    if (!IsEqualGUID(pmt->majortype, MEDIATYPE_Audio) || !IsEqualGUID(pmt->subtype, MEDIASUBTYPE_PCM) ||
        !IsEqualGUID(pmt->formattype, FORMAT_WaveFormatEx) || !pmt->pbFormat || pmt->cbFormat < 16)
        return false;
    WAVEFORMATEX wfx;
    memset(&wfx, 0, sizeof(wfx));
    // Copied into a local because the block may be shorter than WAVEFORMATEX and need not be
    // aligned for it. A 16-byte block leaves cbSize at the zero set above, and a longer one is cut
    // to the struct.
    memcpy(&wfx, pmt->pbFormat, pmt->cbFormat < sizeof(wfx) ? pmt->cbFormat : sizeof(wfx));
    // With at least one channel and two bytes per sample, an accepted type has a block align of 2
    // or more, so it can serve as a divisor. Stereo must say 4.
    return wfx.wFormatTag == WAVE_FORMAT_PCM && wfx.wBitsPerSample == 16 && wfx.nChannels > 0 &&
           wfx.nBlockAlign == wfx.nChannels * 2;
}

// Bytes of one frame. The type must have passed IsPcm16, since 16 bytes are read here without
// looking at pbFormat or cbFormat.
WORD BlockAlign(const DMO_MEDIA_TYPE* pmt) {
    WAVEFORMATEX wfx;
    memcpy(&wfx, pmt->pbFormat, 16);
    return wfx.nBlockAlign;
}

// The effect itself. SetType stores the two stream types, ProcessInput takes a reference to one
// buffer, and ProcessOutput writes that buffer's samples negated, over as many calls as the
// caller's output space requires. Once the last byte is out, Drop releases the buffer and the next
// input is accepted.
class Invert final : public IMediaObject {
public:
    // Each live object counts in g_cLocks, so DllCanUnloadNow refuses while its code can still be
    // called. The destructor takes the count back as its last step.
    Invert() { InterlockedIncrement(&g_cLocks); }
    ~Invert() {
        if (m_pInput) m_pInput->Release();
        // The flags tell whether m_in and m_out own a format block; both are freed only when set.
        if (m_fIn) MoFreeMediaType(&m_in);
        if (m_fOut) MoFreeMediaType(&m_out);
        InterlockedDecrement(&g_cLocks);
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaObject)) {
            *ppv = static_cast<IMediaObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because m_cRef is gone once the object has deleted
        // itself.
        const LONG c = InterlockedDecrement(&m_cRef);
        if (c == 0) delete this;
        return ULONG(c);
    }

    // IMediaObject: one input and one output stream.
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcIn, DWORD* pcOut) override {
        if (!pcIn || !pcOut) return E_POINTER;
        *pcIn = *pcOut = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD i, DWORD* pdwFlags) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pdwFlags) return E_POINTER;
        *pdwFlags = DMO_INPUT_STREAMF_WHOLE_SAMPLES | DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD i, DWORD* pdwFlags) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pdwFlags) return E_POINTER;
        *pdwFlags = DMO_OUTPUT_STREAMF_WHOLE_SAMPLES | DMO_OUTPUT_STREAMF_FIXED_SAMPLE_SIZE;
        return S_OK;
    }
    // No preferred types: any 16-bit PCM is taken, and the output is the input's type.
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD i, DWORD, DMO_MEDIA_TYPE*) override {
        return i ? DMO_E_INVALIDSTREAMINDEX : DMO_E_NO_MORE_ITEMS;
    }
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD i, DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        // The one type on offer is a copy of the input type, so nothing can be listed until an
        // input type is set.
        if (!m_fIn || dwTypeIndex > 0) return DMO_E_NO_MORE_ITEMS;
        // A null pmt only asks whether the index exists. Otherwise the caller receives its own
        // copy of the format block and has to free it.
        return pmt ? MoCopyMediaType(pmt, &m_in) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override {
        return SetType(i, pmt, dwFlags, true);
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override {
        return SetType(i, pmt, dwFlags, false);
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD i, DMO_MEDIA_TYPE* pmt) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pmt) return E_POINTER;
        return m_fIn ? MoCopyMediaType(pmt, &m_in) : DMO_E_TYPE_NOT_SET;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD i, DMO_MEDIA_TYPE* pmt) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pmt) return E_POINTER;
        return m_fOut ? MoCopyMediaType(pmt, &m_out) : DMO_E_TYPE_NOT_SET;
    }
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD i, DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                               DWORD* pcbAlignment) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pcbSize || !pcbMaxLookahead || !pcbAlignment) return E_POINTER;
        // The size depends on the channel count, so there is no answer before a type is set. One
        // whole frame is the minimum, for example 4 bytes for stereo.
        if (!m_fIn) return DMO_E_TYPE_NOT_SET;
        *pcbSize = BlockAlign(&m_in);
        *pcbMaxLookahead = 0;
        *pcbAlignment = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD i, DWORD* pcbSize, DWORD* pcbAlignment) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pcbSize || !pcbAlignment) return E_POINTER;
        if (!m_fOut) return DMO_E_TYPE_NOT_SET;
        *pcbSize = BlockAlign(&m_out);
        *pcbAlignment = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD i, REFERENCE_TIME* prt) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!prt) return E_POINTER;
        *prt = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD, REFERENCE_TIME) override { return E_NOTIMPL; }
    // Discards input that has not gone out yet; the stream types stay set.
    HRESULT STDMETHODCALLTYPE Flush() override {
        Drop();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD i) override { return i ? DMO_E_INVALIDSTREAMINDEX : S_OK; }
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override {
        Drop();
        return S_OK;
    }
    // Data is accepted only while no buffer is held, matching the DMO_E_NOTACCEPTING answer of
    // ProcessInput.
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD i, DWORD* pdwFlags) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pdwFlags) return E_POINTER;
        *pdwFlags = m_pInput ? 0 : DMO_INPUT_STATUSF_ACCEPT_DATA;
        return S_OK;
    }
    // Holds the buffer until its bytes have gone out.
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD i, IMediaBuffer* pBuffer, DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                           REFERENCE_TIME rtTimelength) override {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        if (!pBuffer) return E_POINTER;
        if (!m_fIn || !m_fOut) return DMO_E_TYPE_NOT_SET;
        if (m_pInput) return DMO_E_NOTACCEPTING;
        BYTE* pb = nullptr;
        DWORD cb = 0;
        HRESULT hr = pBuffer->GetBufferAndLength(&pb, &cb);
        if (FAILED(hr)) return hr;
        // An empty buffer is not kept, so the object goes on accepting input and there is nothing
        // for ProcessOutput to do.
        if (cb == 0) return S_FALSE;
        m_pInput = pBuffer;
        // ProcessOutput reads straight from the caller's memory through m_pbIn, so this reference
        // must last until Drop.
        m_pInput->AddRef();
        m_pbIn = pb;
        // A trailing partial frame is ignored: 4803 bytes of stereo count as 4800.
        m_cbIn = cb - cb % BlockAlign(&m_in);
        // Remembers whether rtTimestamp is meaningful; without the flag, output carries no time
        // stamp either.
        m_fTime = (dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) != 0;
        m_rt = rtTimestamp;
        (void)rtTimelength;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD cBuffers, DMO_OUTPUT_DATA_BUFFER* pBuffers,
                                            DWORD* pdwStatus) override {
        if (cBuffers != 1 || !pBuffers) return E_INVALIDARG;
        if (pdwStatus) *pdwStatus = 0;
        pBuffers[0].dwStatus = 0;
        // S_FALSE means there is no output; the caller's buffer is left as it was.
        if (!m_pInput) return S_FALSE;
        IMediaBuffer* pOut = pBuffers[0].pBuffer;
        if (!pOut) return E_POINTER;
        BYTE* pb = nullptr;
        DWORD cbHave = 0, cbMax = 0;
        HRESULT hr = pOut->GetBufferAndLength(&pb, &cbHave);
        if (SUCCEEDED(hr)) hr = pOut->GetMaxLength(&cbMax);
        if (FAILED(hr)) return hr;
        const WORD align = BlockAlign(&m_out);
        // Output is appended behind what the buffer already holds, so only the remaining room
        // counts. It is rounded down to whole frames: with 10001 bytes free and stereo, 10000 are
        // used.
        DWORD cb = cbMax - cbHave;
        cb -= cb % align;
        if (cb > m_cbIn) cb = m_cbIn;
        // The samples as bytes: little-endian 16-bit, whatever the alignment.
        for (DWORD k = 0; k + 1 < cb; k += 2) {
            // The cast through int16_t restores the sign: bytes 0x00 0x80 give 0x8000, which
            // becomes -32768.
            const int v = int16_t(uint16_t(m_pbIn[k] | m_pbIn[k + 1] << 8));
            // Negating -32768 gives 32768, which 16 bits cannot hold, so it is clamped to 32767.
            // Other values negate exactly.
            const int w = v == -32768 ? 32767 : -v;
            pb[cbHave + k] = BYTE(w);
            pb[cbHave + k + 1] = BYTE(w >> 8);
        }
        // The length is set before the input position moves, so after a failure the same bytes are
        // still waiting for the next call.
        hr = pOut->SetLength(cbHave + cb);
        if (FAILED(hr)) return hr;
        if (m_fTime) {
            pBuffers[0].dwStatus |= DMO_OUTPUT_DATA_BUFFERF_TIME;
            pBuffers[0].rtTimestamp = m_rt;
            WAVEFORMATEX wfx;
            memcpy(&wfx, m_out.pbFormat, 16);
            // Advances the stamp by the duration just written, in 100 ns units, so that the next
            // part of the same buffer carries its own start time. 2500 frames at 48000 Hz add
            // 520833. The multiplication comes first, as dividing first would lose everything
            // below a second.
            m_rt += REFERENCE_TIME(cb / align) * 10000000 / REFERENCE_TIME(wfx.nSamplesPerSec);
        }
        m_pbIn += cb;
        m_cbIn -= cb;
        // With 19200 bytes held and room for 10000, the first call leaves 9200 and reports
        // INCOMPLETE, asking the caller to call again; the second sends the rest and releases the
        // buffer.
        if (m_cbIn == 0)
            Drop();
        else
            pBuffers[0].dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Lock(LONG) override { return S_OK; }

private:
    // Shared by both directions; fInput selects which stored type and flag are worked on. The
    // input has to be set first, because an output type is accepted only if its format block
    // equals the input's byte for byte.
    HRESULT SetType(DWORD i, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags, bool fInput) {
        if (i) return DMO_E_INVALIDSTREAMINDEX;
        DMO_MEDIA_TYPE& mine = fInput ? m_in : m_out;
        bool& fSet = fInput ? m_fIn : m_fOut;
        // Handled before the null check, since a clearing call needs no type.
        if (dwFlags & DMO_SET_TYPEF_CLEAR) {
            if (fSet) MoFreeMediaType(&mine);
            fSet = false;
            return S_OK;
        }
        if (!pmt) return E_POINTER;
        // The output must be the input's type.
        const DMO_MEDIA_TYPE* pOther = fInput ? (m_fOut ? &m_out : nullptr) : (m_fIn ? &m_in : nullptr);
        if (!IsPcm16(pmt) || (!fInput && !pOther)) return DMO_E_TYPE_NOT_ACCEPTED;
        // A mismatch refuses an output type but not an input type: a new input takes precedence,
        // and the old output is cleared further down.
        if (pOther && (pOther->cbFormat != pmt->cbFormat || memcmp(pOther->pbFormat, pmt->pbFormat, pmt->cbFormat))) {
            if (!fInput) return DMO_E_TYPE_NOT_ACCEPTED;
        }
        // All checks are done and nothing has been stored yet, so a test call leaves the state
        // untouched.
        if (dwFlags & DMO_SET_TYPEF_TEST_ONLY) return S_OK;
        // Copied into a local first, so that a failed allocation leaves the previous type in
        // place. The plain assignment below then passes ownership of the format block to the
        // member, and copy must not be freed.
        DMO_MEDIA_TYPE copy;
        HRESULT hr = MoCopyMediaType(&copy, pmt);
        if (FAILED(hr)) return hr;
        if (fSet) MoFreeMediaType(&mine);
        mine = copy;
        fSet = true;
        // A new input type that differs from the output clears the output.
        if (fInput && m_fOut &&
            (m_out.cbFormat != m_in.cbFormat || memcmp(m_out.pbFormat, m_in.pbFormat, m_in.cbFormat))) {
            MoFreeMediaType(&m_out);
            m_fOut = false;
        }
        return S_OK;
    }
    // Releases the held buffer and resets the read position, which pointed into that buffer's
    // memory. Calling it with nothing held does no harm.
    void Drop() {
        if (m_pInput) m_pInput->Release();
        m_pInput = nullptr;
        m_pbIn = nullptr;
        m_cbIn = 0;
    }

    // Starts at 1 for the creator; CreateInstance gives that reference up after its
    // QueryInterface.
    LONG m_cRef = 1;
    DMO_MEDIA_TYPE m_in = {}, m_out = {};
    bool m_fIn = false, m_fOut = false;
    IMediaBuffer* m_pInput = nullptr;
    // Next unread byte inside m_pInput's memory, with m_cbIn the whole-frame bytes left from
    // there.
    const BYTE* m_pbIn = nullptr;
    DWORD m_cbIn = 0;
    bool m_fTime = false;
    // Start time of the next byte to go out; used only while m_fTime is set.
    REFERENCE_TIME m_rt = 0;
};

// Creates Invert objects for DllGetClassObject's callers. Its single instance is static, so
// references neither free it nor keep the module loaded; LockServer does the latter.
class ClassObject final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: its references do not count.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pOuter) return CLASS_E_NOAGGREGATION;
        // The nothrow form turns a failed allocation into E_OUTOFMEMORY instead of letting an
        // exception cross the COM boundary.
        Invert* p = new (std::nothrow) Invert;
        if (!p) return E_OUTOFMEMORY;
        const HRESULT hr = p->QueryInterface(riid, ppv);
        // Drops the creator's reference. If QueryInterface succeeded, the caller holds the only
        // one left; if it failed, this deletes the object.
        p->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        if (fLock)
            InterlockedIncrement(&g_cLocks);
        else
            InterlockedDecrement(&g_cLocks);
        return S_OK;
    }
};

ClassObject g_classObject;

// "CLSID\{...}" for the class key.
void ClassKey(WCHAR* key) {
    const WCHAR prefix[] = QVX_TEXT("CLSID\\");
    // The terminator is left out of the count, so the GUID text follows the six prefix characters
    // directly.
    const size_t n = sizeof(prefix) / sizeof(WCHAR) - 1;
    memcpy(key, prefix, n * sizeof(WCHAR));
    // The braced GUID takes 39 characters with its terminator, so key needs room for 45; both
    // callers pass 64.
    StringFromGUID2(CLSID_QvxExampleInvert, key + n, 40);
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_QvxExampleInvert)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_classObject.QueryInterface(riid, ppv);
}

// g_cLocks covers both live Invert objects and server locks.
STDAPI DllCanUnloadNow() { return g_cLocks == 0 ? S_OK : S_FALSE; }

// The class key with this module's path, then the DMO's name, category and types.
STDAPI DllRegisterServer() {
    HMODULE hModule = nullptr;
    // Finds the module by an address inside it, because a null module name would give the host
    // program instead. The reference count is unchanged, so there is no handle to free.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&g_classObject), &hModule))
        return HRESULT_FROM_WIN32(GetLastError());
    WCHAR path[1024];
    const DWORD cch = GetModuleFileNameW(hModule, path, 1024);
    // A result equal to the buffer size means the path was cut short, and a truncated path must
    // not be registered.
    if (cch == 0 || cch >= 1024) return E_FAIL;
    WCHAR key[64];
    ClassKey(key);
    const WCHAR inproc[] = QVX_TEXT("InprocServer32");
    const WCHAR threading[] = QVX_TEXT("ThreadingModel");
    const WCHAR both[] = QVX_TEXT("Both");
    HKEY hClass = nullptr, hInproc = nullptr;
    // Every later step runs only if rc is still ERROR_SUCCESS, so the first error is kept, and
    // both keys are closed on one path whatever happened.
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &hClass, nullptr);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(hClass, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kName), sizeof(kName));
    if (rc == ERROR_SUCCESS) rc = RegCreateKeyExW(hClass, inproc, 0, nullptr, 0, KEY_WRITE, nullptr, &hInproc, nullptr);
    // cch leaves out the terminator, which a REG_SZ value has to contain, hence the added one.
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(hInproc, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                            (cch + 1) * sizeof(WCHAR));
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(hInproc, threading, 0, REG_SZ, reinterpret_cast<const BYTE*>(both), sizeof(both));
    if (hInproc) RegCloseKey(hInproc);
    if (hClass) RegCloseKey(hClass);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(DWORD(rc));
    // The same partial type describes input and output. It is only what enumeration matches on;
    // SetType still checks the full format.
    DMO_PARTIAL_MEDIATYPE pcm = {MEDIATYPE_Audio, MEDIASUBTYPE_PCM};
    return DMORegister(kName, CLSID_QvxExampleInvert, DMOCATEGORY_AUDIO_EFFECT, 0, 1, &pcm, 1, &pcm);
}

STDAPI DllUnregisterServer() {
    DMOUnregister(CLSID_QvxExampleInvert, DMOCATEGORY_AUDIO_EFFECT);
    WCHAR key[64];
    ClassKey(key);
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
    // A class key that is already gone counts as success, so unregistering twice works.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(DWORD(rc));
}
