/*
 * Supplies small in-process COM objects and stream helpers for exercising the container. Three
 * class IDs share one DMO class, whose behaviour varies with the ID it was built with; it
 * negotiates types and saves a small state but processes no audio. RegisterFuzzClasses must run
 * before these IDs, or the container's, are created through COM with the factories here. The
 * Create functions build DMOs and buffers directly, and atomic counters track how many are alive.
 * SaveToBytes and StreamOverBytes move persisted state between objects and byte vectors.
 */
#include "fuzz/fuzz_dmo.h"

#include "module/ContainerDMO.h"
#include "support/ComPtr.h"

#include <uuids.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

const CLSID CLSID_FuzzPlainDmo = {0x9F3E2A10, 0x5B7C, 0x4D8E, {0xA1, 0xF2, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};
const CLSID CLSID_FuzzPickyDmo = {0x9F3E2A11, 0x5B7C, 0x4D8E, {0xA1, 0xF2, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};
const CLSID CLSID_FuzzMuteDmo = {0x9F3E2A12, 0x5B7C, 0x4D8E, {0xA1, 0xF2, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};

namespace {

// Raised by the FuzzDmo constructor and lowered by its destructor, so a value that does not return
// to its starting point means a reference is still held.
std::atomic<long> g_live{0};

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00AA00389B71}
const GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Own state: a 32-bit length and that many bytes, at most kMaxState.
constexpr DWORD kMaxState = 256;

// Starts with one reference, which belongs to whoever called new. The destructor is private, so
// the object must live on the heap and end through Release.
class FuzzDmo final : public IMediaObject, public IPersistStream {
public:
    FuzzDmo(const CLSID& clsid, std::vector<BYTE> state) : m_clsid(clsid), m_state(std::move(state)) { ++g_live; }
    FuzzDmo(const FuzzDmo&) = delete;
    FuzzDmo& operator=(const FuzzDmo&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Both bases derive from IUnknown. The identity request is answered with the IMediaObject
        // face each time, because COM compares IUnknown pointers to tell whether two interfaces
        // belong to one object.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaObject))
            *ppv = static_cast<IMediaObject*>(this);
        else if (!IsEqualCLSID(m_clsid, CLSID_FuzzMuteDmo) &&
                 (IsEqualIID(riid, IID_IPersistStream) || IsEqualIID(riid, IID_IPersist)))
            *ppv = static_cast<IPersistStream*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local since m_cRef no longer exists once delete has run.
        const ULONG c = --m_cRef;
        if (c == 0) delete this;
        return c;
    }

    // IMediaObject: two streams each way, one PCM type offered, any type taken.
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcIn, DWORD* pcOut) override {
        if (!pcIn || !pcOut) return E_POINTER;
        *pcIn = *pcOut = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dw, DWORD* pdwFlags) override { return Flags(dw, pdwFlags); }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dw, DWORD* pdwFlags) override { return Flags(dw, pdwFlags); }
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD dw, DWORD i, DMO_MEDIA_TYPE* pmt) override { return Offer(dw, i, pmt); }
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD dw, DWORD i, DMO_MEDIA_TYPE* pmt) override {
        return Offer(dw, i, pmt);
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD dw, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override {
        return Take(dw, pmt, dwFlags);
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dw, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) override {
        return Take(dw, pmt, dwFlags);
    }
    // Take stores nothing, so no current type is reported even after a successful SetInputType or
    // SetOutputType.
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, DMO_MEDIA_TYPE*) override { return DMO_E_TYPE_NOT_SET; }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, DMO_MEDIA_TYPE*) override { return DMO_E_TYPE_NOT_SET; }
    // One byte of size and alignment with no lookahead puts no real constraint on how a caller
    // cuts its buffers.
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD dw, DWORD* pcb, DWORD* pcbLookahead, DWORD* pcbAlign) override {
        if (dw > 1) return DMO_E_INVALIDSTREAMINDEX;
        if (!pcb || !pcbLookahead || !pcbAlign) return E_POINTER;
        *pcb = *pcbAlign = 1;
        *pcbLookahead = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD dw, DWORD* pcb, DWORD* pcbAlign) override {
        if (dw > 1) return DMO_E_INVALIDSTREAMINDEX;
        if (!pcb || !pcbAlign) return E_POINTER;
        *pcb = *pcbAlign = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD, REFERENCE_TIME) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Flush() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD* pdwFlags) override {
        if (!pdwFlags) return E_POINTER;
        *pdwFlags = 0;
        return S_OK;
    }
    // Input is refused and ProcessOutput answers S_FALSE with a cleared status, so a caller sees a
    // DMO that never has data to give.
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMediaBuffer*, DWORD, REFERENCE_TIME, REFERENCE_TIME) override {
        return DMO_E_NOTACCEPTING;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER*, DWORD* pdwStatus) override {
        if (pdwStatus) *pdwStatus = 0;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Lock(LONG) override { return S_OK; }

    // IPersistStream
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override {
        if (!pClassID) return E_POINTER;
        *pClassID = m_clsid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    // Replaces the state only after the whole record has been read; a failure at an earlier step
    // leaves m_state as it was, though the stream position may have moved.
    HRESULT STDMETHODCALLTYPE Load(IStream* pStm) override {
        BYTE b[4];
        ULONG cb = 0;
        HRESULT hr = pStm->Read(b, 4, &cb);
        if (FAILED(hr)) return hr;
        if (cb != 4) return E_FAIL;
        // The length is little-endian whatever the host's byte order. Bytes 03 01 00 00 give 3 +
        // 256 = 259, which is over kMaxState and fails before anything is allocated.
        const DWORD len = DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
        if (len > kMaxState) return E_FAIL;
        // A DMO lets no exception out either.
        std::vector<BYTE> state;
        try {
            state.resize(len);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        hr = pStm->Read(state.data(), len, &cb);
        if (FAILED(hr)) return hr;
        if (cb != len) return E_FAIL;
        m_state = std::move(state);
        return S_OK;
    }
    // Writes the record Load reads: the length in four bytes, then the data. An empty state is
    // just four zero bytes. A short write counts as a failure even when the stream reports
    // success.
    HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL) override {
        const DWORD len = DWORD(m_state.size());
        const BYTE b[4] = {BYTE(len), BYTE(len >> 8), BYTE(len >> 16), BYTE(len >> 24)};
        ULONG cb = 0;
        HRESULT hr = pStm->Write(b, 4, &cb);
        if (SUCCEEDED(hr) && cb != 4) hr = E_FAIL;
        if (SUCCEEDED(hr) && len) {
            hr = pStm->Write(m_state.data(), len, &cb);
            if (SUCCEEDED(hr) && cb != len) hr = E_FAIL;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override {
        if (!pcbSize) return E_POINTER;
        pcbSize->QuadPart = 4 + m_state.size();
        return S_OK;
    }

private:
    ~FuzzDmo() { --g_live; }

    static HRESULT Flags(DWORD dw, DWORD* pdwFlags) {
        if (dw > 1) return DMO_E_INVALIDSTREAMINDEX;
        if (!pdwFlags) return E_POINTER;
        *pdwFlags = 0;
        return S_OK;
    }
    // Index 0 is the single type on either stream. A null pmt at that index only asks whether the
    // type exists, so it succeeds without filling anything in.
    static HRESULT Offer(DWORD dw, DWORD i, DMO_MEDIA_TYPE* pmt) {
        if (dw > 1) return DMO_E_INVALIDSTREAMINDEX;
        if (i > 0) return DMO_E_NO_MORE_ITEMS;
        if (!pmt) return S_OK;
        // Allocates the format block along with the type; the caller then owns it and frees it
        // with MoFreeMediaType.
        HRESULT hr = MoInitMediaType(pmt, sizeof(WAVEFORMATEX));
        if (FAILED(hr)) return hr;
        pmt->majortype = MEDIATYPE_Audio;
        pmt->subtype = MEDIASUBTYPE_PCM;
        pmt->formattype = FORMAT_WaveFormatEx;
        pmt->bFixedSizeSamples = TRUE;
        // Two channels of 16 bits make 4 bytes per frame, the same figure as nBlockAlign, and
        // 44100 * 4 = 176400 bytes per second.
        pmt->lSampleSize = 4;
        WAVEFORMATEX* pwf = reinterpret_cast<WAVEFORMATEX*>(pmt->pbFormat);
        memset(pwf, 0, sizeof(*pwf));
        pwf->wFormatTag = WAVE_FORMAT_PCM;
        pwf->nChannels = 2;
        pwf->nSamplesPerSec = 44100;
        pwf->wBitsPerSample = 16;
        pwf->nBlockAlign = 4;
        pwf->nAvgBytesPerSec = 44100 * 4;
        return S_OK;
    }
    HRESULT Take(DWORD dw, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) const {
        if (dw > 1) return DMO_E_INVALIDSTREAMINDEX;
        // Clearing comes before the null check because a clear request carries no type.
        if (dwFlags & DMO_SET_TYPEF_CLEAR) return S_OK;
        if (!pmt) return E_POINTER;
        // Only the picky class turns down a type, and only by its float subtype; the format block
        // is not looked at.
        if (IsEqualCLSID(m_clsid, CLSID_FuzzPickyDmo) && IsEqualGUID(pmt->subtype, kSubtypeFloat))
            return DMO_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    std::atomic<ULONG> m_cRef{1};
    CLSID m_clsid;
    std::vector<BYTE> m_state;
};

std::atomic<long> g_liveBuffers{0};

// Owns the block passed to the constructor, which must come from malloc because the destructor
// frees it. Like FuzzDmo it starts with one reference and ends through Release.
class FuzzBuffer final : public IMediaBuffer {
public:
    FuzzBuffer(DWORD cbMax, BYTE* pb) : m_cbMax(cbMax), m_pb(pb) { ++g_liveBuffers; }
    FuzzBuffer(const FuzzBuffer&) = delete;
    FuzzBuffer& operator=(const FuzzBuffer&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaBuffer)) {
            *ppv = static_cast<IMediaBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG c = --m_cRef;
        if (c == 0) delete this;
        return c;
    }
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cb) override {
        if (cb > m_cbMax) return E_INVALIDARG;
        m_cb = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcb) override {
        if (!pcb) return E_POINTER;
        *pcb = m_cbMax;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppb, DWORD* pcb) override {
        // Either pointer may be null when the caller wants just the other value, but not both.
        if (!ppb && !pcb) return E_POINTER;
        if (ppb) *ppb = m_pb;
        if (pcb) *pcb = m_cb;
        return S_OK;
    }

    DWORD m_cb = 0;

private:
    ~FuzzBuffer() {
        free(m_pb);
        --g_liveBuffers;
    }

    std::atomic<ULONG> m_cRef{1};
    DWORD m_cbMax;
    BYTE* m_pb;
};

// One factory serves one class ID. Its reference counts are constants, so Release never destroys
// it.
class FuzzFactory final : public IClassFactory {
public:
    explicit FuzzFactory(const CLSID& clsid) : m_clsid(clsid) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives for the whole process.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The container can be aggregated, so pOuter is passed on to it; the DMOs below refuse an
        // outer object.
        if (IsEqualCLSID(m_clsid, CLSID_QvxContainerDMO)) return CQvxContainerDMO::CreateInstance(pOuter, riid, ppv);
        if (pOuter) return CLASS_E_NOAGGREGATION;
        FuzzDmo* p = new (std::nothrow) FuzzDmo(m_clsid, {});
        if (!p) return E_OUTOFMEMORY;
        // QueryInterface adds the caller's reference and Release drops the one from new. If the
        // interface is not supported, that Release destroys the object.
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    CLSID m_clsid;
};

}  // namespace

void RegisterFuzzClasses() {
    static std::once_flag once;
    // Repeated or concurrent calls register the classes once. The cookies are not kept, so the
    // registrations are never revoked here.
    std::call_once(once, [] {
        for (const CLSID* pclsid : {&CLSID_FuzzPlainDmo, &CLSID_FuzzPickyDmo, &CLSID_FuzzMuteDmo, &CLSID_QvxContainerDMO}) {
            DWORD cookie = 0;
            CoRegisterClassObject(*pclsid, new FuzzFactory(*pclsid), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie);
        }
    });
}

long FuzzDmoLiveCount() { return g_live.load(); }

// The caller receives the object's first reference and must release it. Unlike the factory, this
// path can give the DMO an initial state.
HRESULT CreateFuzzDmo(const CLSID& clsid, const std::vector<BYTE>& state, IMediaObject** ppDmo) {
    if (!ppDmo) return E_POINTER;
    *ppDmo = new (std::nothrow) FuzzDmo(clsid, state);
    return *ppDmo ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateFuzzBuffer(DWORD cbMax, const BYTE* pb, DWORD cb, IMediaBuffer** ppBuffer) {
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = nullptr;
    if (cb > cbMax) return E_INVALIDARG;
    // A real block even for no bytes, so that the data pointer is never null.
    BYTE* pbData = static_cast<BYTE*>(malloc(cbMax ? cbMax : 1));
    if (!pbData) return E_OUTOFMEMORY;
    if (cb) memcpy(pbData, pb, cb);
    FuzzBuffer* p = new (std::nothrow) FuzzBuffer(cbMax, pbData);
    // No buffer object exists to own the block yet, so it is freed by hand.
    if (!p) {
        free(pbData);
        return E_OUTOFMEMORY;
    }
    p->m_cb = cb;
    *ppBuffer = p;
    return S_OK;
}

long FuzzBufferLiveCount() { return g_liveBuffers.load(); }

// Returns false for an object without IPersistStream, such as the mute DMO. The vector is resized
// before the final read, so its contents count only when the result is true.
bool SaveToBytes(IUnknown* pObject, std::vector<BYTE>* pBytes) {
    ComPtr<IPersistStream> persist;
    if (pObject->QueryInterface(IID_IPersistStream, persist.PutVoid()) != S_OK) return false;
    ComPtr<IStream> s;
    if (CreateStreamOnHGlobal(nullptr, TRUE, s.Put()) != S_OK) return false;
    if (persist->Save(s.Get(), TRUE) != S_OK) return false;
    STATSTG st;
    if (s->Stat(&st, STATFLAG_NONAME) != S_OK) return false;
    pBytes->assign(size_t(st.cbSize.QuadPart), 0);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULONG cb = 0;
    // Saving left the position at the end of the stream, so reading has to start over from the
    // beginning.
    if (s->Seek(zero, STREAM_SEEK_SET, nullptr) != S_OK) return false;
    if (pBytes->empty()) return true;
    return s->Read(pBytes->data(), ULONG(pBytes->size()), &cb) == S_OK && cb == pBytes->size();
}

// The bytes are copied into a new stream, so pb need not outlive the call. On failure *ppStream
// stays null.
HRESULT StreamOverBytes(const BYTE* pb, size_t cb, IStream** ppStream) {
    *ppStream = nullptr;
    ComPtr<IStream> s;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, s.Put());
    if (FAILED(hr)) return hr;
    ULONG cbWritten = 0;
    // The written count is compared with the full size_t, so a length that does not fit in ULONG
    // ends as E_FAIL instead of a cut-off stream.
    if (cb && (FAILED(hr = s->Write(pb, ULONG(cb), &cbWritten)) || cbWritten != cb)) return FAILED(hr) ? hr : E_FAIL;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    hr = s->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    *ppStream = s.Detach();
    return S_OK;
}
