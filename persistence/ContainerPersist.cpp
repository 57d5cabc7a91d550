// IPersistStream on the container: the container's types, the minimum link
// buffer size and, for every hosted DMO that can save itself, its class,
// stream indices, name, preferred types and its own state.
#include "module/ContainerDMO.h"

#include "support/ComPtr.h"

#include <cstring>

namespace {

// Bytes of a media-type block's fixed part: the 32-bit layout of the structure.
constexpr ULONG kTypeBlockFixed = 72;
// Claimed sizes are read in pieces of this size, so that a length that the
// stream cannot back never reserves more than it delivers.
constexpr ULONG kReadPiece = 64 * 1024;
// A stored chain may hold containers, whose records may hold containers: each
// level loads on this thread inside the one above it. Deeper levels than
// this are refused, so that a crafted stream cannot run the stack out.
constexpr int kMaxLoadDepth = int(kMaxContainerNesting);
thread_local int t_loadDepth = 0;

class LoadDepth {
public:
    LoadDepth() { ++t_loadDepth; }
    LoadDepth(const LoadDepth&) = delete;
    LoadDepth& operator=(const LoadDepth&) = delete;
    ~LoadDepth() { --t_loadDepth; }
    bool TooDeep() const { return t_loadDepth > kMaxLoadDepth; }
};

void PutDword(BYTE* p, DWORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    p[2] = BYTE(v >> 16);
    p[3] = BYTE(v >> 24);
}
DWORD GetDword(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

void PutGuid(BYTE* p, const GUID& g) {
    PutDword(p, g.Data1);
    p[4] = BYTE(g.Data2);
    p[5] = BYTE(g.Data2 >> 8);
    p[6] = BYTE(g.Data3);
    p[7] = BYTE(g.Data3 >> 8);
    memcpy(p + 8, g.Data4, 8);
}
GUID GetGuid(const BYTE* p) {
    GUID g;
    g.Data1 = GetDword(p);
    g.Data2 = WORD(p[4] | p[5] << 8);
    g.Data3 = WORD(p[6] | p[7] << 8);
    memcpy(g.Data4, p + 8, 8);
    return g;
}

HRESULT WriteAll(IStream* pStm, const void* pv, ULONG cb) {
    ULONG cbDone = 0;
    HRESULT hr = pStm->Write(pv, cb, &cbDone);
    if (FAILED(hr)) return hr;
    return cbDone == cb ? S_OK : E_FAIL;
}

HRESULT ReadAll(IStream* pStm, void* pv, ULONG cb) {
    ULONG cbDone = 0;
    HRESULT hr = pStm->Read(pv, cb, &cbDone);
    if (FAILED(hr)) return hr;
    return cbDone == cb ? S_OK : E_FAIL;
}

HRESULT ReadDword(IStream* pStm, DWORD* pv) {
    BYTE b[4];
    HRESULT hr = ReadAll(pStm, b, 4);
    if (SUCCEEDED(hr)) *pv = GetDword(b);
    return hr;
}

// Reads cb bytes into a task-memory block that grows as the bytes arrive.
HRESULT ReadBlock(IStream* pStm, ULONG cb, TaskMem<BYTE>* pBlock) {
    pBlock->Reset();
    ULONG cbHave = 0;
    while (cbHave < cb) {
        const ULONG cbPiece = cb - cbHave < kReadPiece ? cb - cbHave : kReadPiece;
        BYTE* pNew = static_cast<BYTE*>(CoTaskMemRealloc(pBlock->Get(), size_t(cbHave) + cbPiece));
        if (!pNew) return E_OUTOFMEMORY;
        pBlock->Detach();
        *pBlock->Put() = pNew;
        HRESULT hr = ReadAll(pStm, pNew + cbHave, cbPiece);
        if (FAILED(hr)) return hr;
        cbHave += cbPiece;
    }
    return S_OK;
}

// Save and GetSizeMax are one walk: this sink either writes or counts.
class Sink {
public:
    explicit Sink(IStream* pStm) : m_pStm(pStm), m_cb(0) {}
    bool Counting() const { return m_pStm == nullptr; }
    IStream* Stream() const { return m_pStm; }
    ULONGLONG Size() const { return m_cb; }
    // Hosted DMOs may answer sizes near the top of the range: the total
    // stops at the largest value rather than wrapping to a small one.
    void Add(ULONGLONG cb) { m_cb = cb > ~0ull - m_cb ? ~0ull : m_cb + cb; }
    HRESULT Put(const void* pv, ULONG cb) {
        Add(cb);
        return Counting() ? S_OK : WriteAll(m_pStm, pv, cb);
    }
    HRESULT PutDword(DWORD v) {
        BYTE b[4];
        ::PutDword(b, v);
        return Put(b, 4);
    }
    HRESULT PutType(const DMO_MEDIA_TYPE* pmt) {
        if (!pmt) return PutDword(0);
        if (pmt->cbFormat > 0xFFFFFFFFu - kTypeBlockFixed) return E_INVALIDARG;
        BYTE b[4 + kTypeBlockFixed];
        ::PutDword(b, kTypeBlockFixed + pmt->cbFormat);
        PutGuid(b + 4, pmt->majortype);
        PutGuid(b + 20, pmt->subtype);
        ::PutDword(b + 36, DWORD(pmt->bFixedSizeSamples));
        ::PutDword(b + 40, DWORD(pmt->bTemporalCompression));
        ::PutDword(b + 44, pmt->lSampleSize);
        PutGuid(b + 48, pmt->formattype);
        ::PutDword(b + 64, 0);   // pUnk slot
        ::PutDword(b + 68, pmt->cbFormat);
        ::PutDword(b + 72, 0);   // pbFormat slot
        HRESULT hr = Put(b, sizeof(b));
        if (SUCCEEDED(hr) && pmt->cbFormat) {
            if (!pmt->pbFormat) return E_POINTER;
            hr = Put(pmt->pbFormat, pmt->cbFormat);
        }
        return hr;
    }

private:
    IStream* m_pStm;
    ULONGLONG m_cb;
};

// A media type read from a stream; owns its format block.
class LoadedType {
public:
    LoadedType() { ZeroMemory(&m_mt, sizeof(m_mt)); }
    const DMO_MEDIA_TYPE* Get() const { return m_fPresent ? &m_mt : nullptr; }

    HRESULT Read(IStream* pStm) {
        DWORD cb = 0;
        HRESULT hr = ReadDword(pStm, &cb);
        if (FAILED(hr) || cb == 0) return hr;
        if (cb < kTypeBlockFixed) return E_FAIL;
        BYTE b[kTypeBlockFixed];
        hr = ReadAll(pStm, b, sizeof(b));
        if (FAILED(hr)) return hr;
        m_mt.majortype = GetGuid(b);
        m_mt.subtype = GetGuid(b + 16);
        m_mt.bFixedSizeSamples = BOOL(GetDword(b + 32));
        m_mt.bTemporalCompression = BOOL(GetDword(b + 36));
        m_mt.lSampleSize = GetDword(b + 40);
        m_mt.formattype = GetGuid(b + 44);
        m_mt.pUnk = nullptr;
        m_mt.cbFormat = cb - kTypeBlockFixed;
        m_mt.pbFormat = nullptr;
        if (m_mt.cbFormat) {
            hr = ReadBlock(pStm, m_mt.cbFormat, &m_format);
            if (FAILED(hr)) return hr;
            m_mt.pbFormat = m_format.Get();
        }
        m_fPresent = true;
        return S_OK;
    }

private:
    DMO_MEDIA_TYPE m_mt;
    TaskMem<BYTE> m_format;
    bool m_fPresent = false;
};

}  // namespace

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::GetClassID(CLSID* pClassID) {
    if (!pClassID) return E_POINTER;
    *pClassID = CLSID_QvxContainerDMO;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::IsDirty() {
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    if (m_fDirty) return S_OK;
    for (CDmoNode* pNode : m_Chain) {
        ComPtr<IPersistStream> pPersist;
        if (FAILED(pNode->m_pDmo->QueryInterface(IID_IPersistStream, pPersist.PutVoid())) || !pPersist) continue;
        if (pPersist->IsDirty() == S_OK) return S_OK;
    }
    return S_FALSE;
}

namespace {

// The walk shared by Save and GetSizeMax.
HRESULT WalkChain(Sink* pSink, const DMO_MEDIA_TYPE* pmtInput, const DMO_MEDIA_TYPE* pmtOutput, DWORD cbMinBuffer,
                  const std::list<CDmoNode*>& chain, BOOL fClearDirty) {
    HRESULT hr = pSink->PutType(pmtInput);
    if (SUCCEEDED(hr)) hr = pSink->PutDword(cbMinBuffer);
    if (SUCCEEDED(hr)) hr = pSink->PutDword(DWORD(chain.size()));
    for (auto it = chain.begin(); SUCCEEDED(hr) && it != chain.end(); ++it) {
        CDmoNode* pNode = *it;
        ComPtr<IPersistStream> pPersist;
        CLSID clsid;
        if (FAILED(pNode->m_pDmo->QueryInterface(IID_IPersistStream, pPersist.PutVoid())) || !pPersist ||
            FAILED(pPersist->GetClassID(&clsid))) {
            hr = pSink->PutDword(0);   // an empty record: this DMO cannot be saved
            continue;
        }
        const size_t cchName = pNode->m_pszName ? strlen(pNode->m_pszName) : 0;
        if (cchName > 0xFFFFFFFFu) return E_INVALIDARG;
        BYTE b[32];
        PutDword(b, 1);
        PutGuid(b + 4, clsid);
        PutDword(b + 20, pNode->m_dwInputStream);
        PutDword(b + 24, pNode->m_dwOutputStream);
        PutDword(b + 28, DWORD(cchName));
        hr = pSink->Put(b, sizeof(b));
        if (SUCCEEDED(hr) && cchName) hr = pSink->Put(pNode->m_pszName, ULONG(cchName));
        if (SUCCEEDED(hr)) hr = pSink->PutType(pNode->m_pmtPreferredInput);
        if (SUCCEEDED(hr)) hr = pSink->PutType(pNode->m_pmtPreferredOutput);
        if (FAILED(hr)) break;
        if (pSink->Counting()) {
            ULARGE_INTEGER cb;
            cb.QuadPart = 0;
            hr = pPersist->GetSizeMax(&cb);
            if (SUCCEEDED(hr)) pSink->Add(cb.QuadPart);
        } else {
            hr = pPersist->Save(pSink->Stream(), fClearDirty);
        }
    }
    if (SUCCEEDED(hr)) hr = pSink->PutType(pmtOutput);
    return hr;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::Save(IStream* pStm, BOOL fClearDirty) {
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    if (!pStm) return E_POINTER;
    // Nothing is written that a load would refuse.
    DWORD cLevels = 0;
    HRESULT hrLevels = NestingLevels(&cLevels);
    if (FAILED(hrLevels)) return hrLevels;
    if (cLevels > kMaxContainerNesting) return E_FAIL;
    Sink sink(pStm);
    HRESULT hr = WalkChain(&sink, m_Input.IsSet() ? &m_Input.mt : nullptr, m_Output.IsSet() ? &m_Output.mt : nullptr,
                           m_cbMinBuffer, m_Chain, fClearDirty);
    if (FAILED(hr)) return hr;
    if (fClearDirty) m_fDirty = FALSE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::GetSizeMax(ULARGE_INTEGER* pcbSize) {
    if (!pcbSize) return E_POINTER;
    pcbSize->QuadPart = 0;
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    Sink sink(nullptr);
    HRESULT hr = WalkChain(&sink, m_Input.IsSet() ? &m_Input.mt : nullptr, m_Output.IsSet() ? &m_Output.mt : nullptr,
                           m_cbMinBuffer, m_Chain, FALSE);
    if (FAILED(hr)) return hr;
    pcbSize->QuadPart = sink.Size();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::Load(IStream* pStm) {
    BusyScope busy(this, Activity::Load);
    if (busy.Refused()) return E_UNEXPECTED;
    if (!pStm) return E_POINTER;
    const LoadDepth depth;
    if (depth.TooDeep()) return E_FAIL;

    // What the container holds is put aside untouched while the stream is
    // read, and comes back whole when the load fails.
    FreeResources();
    std::list<CDmoNode*> oldChain;
    oldChain.splice(oldChain.begin(), m_Chain);
    const DWORD cOldNodes = NodeCount();
    m_cNodes.store(0, std::memory_order_release);
    const StreamTypeRecord oldInput = m_Input, oldOutput = m_Output;
    ZeroMemory(&m_Input, sizeof(m_Input));
    ZeroMemory(&m_Output, sizeof(m_Output));
    const DWORD cbOldMin = m_cbMinBuffer;
    const BOOL fOldDirty = m_fDirty;
    UpdateTypesSet();

    const HRESULT hr = LoadChain(pStm);
    if (FAILED(hr)) {
        RemoveAllNodes();
        if (m_Input.IsSet()) MoFreeMediaType(&m_Input.mt);
        if (m_Output.IsSet()) MoFreeMediaType(&m_Output.mt);
        m_Input = oldInput;
        m_Output = oldOutput;
        m_Chain.splice(m_Chain.end(), oldChain);
        m_cNodes.store(cOldNodes, std::memory_order_release);
        m_cbMinBuffer = cbOldMin;
        m_fDirty = fOldDirty;
        UpdateTypesSet();
        return hr;
    }
    for (CDmoNode* pNode : oldChain) {
        DropMember(pNode);
        delete pNode;
    }
    if (oldInput.IsSet()) {
        StreamTypeRecord freed = oldInput;
        MoFreeMediaType(&freed.mt);
    }
    if (oldOutput.IsSet()) {
        StreamTypeRecord freed = oldOutput;
        MoFreeMediaType(&freed.mt);
    }
    m_fDirty = FALSE;
    return S_OK;
}

HRESULT CQvxContainerDMO::LoadChain(IStream* pStm) {

    {
        LoadedType input;
        HRESULT hr = input.Read(pStm);
        if (FAILED(hr)) return hr;
        // A type the chain refuses is left unset; one that memory was short
        // for is a failure, so that the client can load again.
        if (input.Get() && SetStreamType(true, 0, input.Get(), 0) == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    }

    DWORD cbMinBuffer = 0, cRecords = 0;
    HRESULT hr = ReadDword(pStm, &cbMinBuffer);
    if (FAILED(hr)) return hr;
    // A stored 0 cannot come from a save; it is taken as the smallest size,
    // as a manager made with 0 takes it.
    m_cbMinBuffer = cbMinBuffer ? cbMinBuffer : 1;
    hr = ReadDword(pStm, &cRecords);
    if (FAILED(hr)) return hr;

    for (DWORD i = 0; i < cRecords; ++i) {
        DWORD dwPresent = 0;
        hr = ReadDword(pStm, &dwPresent);
        if (FAILED(hr)) return hr;
        if (!dwPresent) continue;

        BYTE b[28];
        hr = ReadAll(pStm, b, sizeof(b));
        if (FAILED(hr)) return hr;
        const CLSID clsid = GetGuid(b);
        const DWORD dwInputStream = GetDword(b + 16);
        const DWORD dwOutputStream = GetDword(b + 20);
        const DWORD cchName = GetDword(b + 24);
        TaskMem<char> name;
        if (cchName) {
            if (cchName == 0xFFFFFFFFu) return E_OUTOFMEMORY;   // no room for the terminating zero
            TaskMem<BYTE> raw;
            hr = ReadBlock(pStm, cchName, &raw);
            if (FAILED(hr)) return hr;
            BYTE* pName = static_cast<BYTE*>(CoTaskMemRealloc(raw.Get(), size_t(cchName) + 1));
            if (!pName) return E_OUTOFMEMORY;
            raw.Detach();
            pName[cchName] = 0;
            *name.Put() = reinterpret_cast<char*>(pName);
        }
        LoadedType preferredInput, preferredOutput;
        hr = preferredInput.Read(pStm);
        if (SUCCEEDED(hr)) hr = preferredOutput.Read(pStm);
        if (FAILED(hr)) return hr;

        ComPtr<IMediaObject> pDmo;
        hr = CreateHostedDmo(clsid, pDmo.Put());
        if (SUCCEEDED(hr))
            hr = InsertNode(0, true, pDmo.Get(), name.Get(), dwInputStream, dwOutputStream, preferredInput.Get(),
                            preferredOutput.Get());
        // The DMO's own state follows unframed: without the DMO to read it,
        // the rest of the stream cannot be told apart from it. Stop here.
        if (FAILED(hr)) return hr;
        ComPtr<IPersistStream> pPersist;
        hr = pDmo->QueryInterface(IID_IPersistStream, pPersist.PutVoid());
        if (FAILED(hr) || !pPersist) return FAILED(hr) ? hr : E_NOINTERFACE;
        hr = pPersist->Load(pStm);
        if (FAILED(hr)) return hr;
        // Its loaded state may change what buffers it needs.
        if (CDmoNode* pNode = LastNode()) pNode->RefreshSizes();
    }

    {
        LoadedType output;
        hr = output.Read(pStm);
        if (FAILED(hr)) return hr;
        if (output.Get() && SetStreamType(false, 0, output.Get(), 0) == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    }
    return S_OK;
}
