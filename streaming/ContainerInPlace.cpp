// The container's IMediaObjectInPlace: the whole chain over the caller's
// bytes. A chain of in-place members that all keep the byte rate runs on the
// caller's memory itself; any other chain whose output type equals its input
// type runs through the container's own streaming face, and the caller gets
// back exactly as many bytes as it gave, silence first for what the chain
// holds back.
#include "module/ContainerDMO.h"

#include "chain/MediaTypes.h"
#include "streaming/QvxDmoBuffer.h"
#include "support/ComPtr.h"

#include <cstring>

namespace {

constexpr ULONGLONG kUnitsPerSecond = 10000000;
constexpr REFERENCE_TIME kMaxTime = 0x7FFFFFFFFFFFFFFFll;
// ProcessOutput asks in one Process call that give nothing new before the
// chain is taken to be dry (it answers S_FALSE long before that).
constexpr int kIdleAsks = 4;

// The same type on both sides: the GUIDs and the format block byte for byte.
bool SameFormat(const DMO_MEDIA_TYPE* a, const DMO_MEDIA_TYPE* b) {
    if (!MediaTypesMatch(a, b) || a->cbFormat != b->cbFormat) return false;
    if (a->cbFormat == 0) return true;
    return a->pbFormat && b->pbFormat && memcmp(a->pbFormat, b->pbFormat, a->cbFormat) == 0;
}

// Bytes of one frame of a wave type; 1 for anything else.
DWORD FrameBytes(const DMO_MEDIA_TYPE* pmt) {
    WaveInfo wi;
    if (!ReadWaveInfo(pmt->pbFormat, pmt->cbFormat, &wi) || wi.nBlockAlign == 0) return 1;
    return wi.nBlockAlign;
}

// 8-bit PCM is unsigned: its silence is 0x80.
BYTE SilenceByte(const DMO_MEDIA_TYPE* pmt) {
    WaveInfo wi;
    return ReadWaveInfo(pmt->pbFormat, pmt->cbFormat, &wi) && wi.wBitsPerSample == 8 ? 0x80 : 0x00;
}

REFERENCE_TIME BytesToTime(ULONGLONG cb, DWORD cbPerSecond) {
    if (cbPerSecond == 0) return 0;
    // Whole seconds first, so that the product cannot overflow.
    const ULONGLONG whole = cb / cbPerSecond, rest = cb % cbPerSecond;
    return REFERENCE_TIME(whole * kUnitsPerSecond + (rest * kUnitsPerSecond + cbPerSecond - 1) / cbPerSecond);
}

// A buffer of the container's own with room for cb bytes, used again when
// nobody else holds it; empty on return.
HRESULT FreshBuffer(ComPtr<IQvxDmoBuffer>* pp, DWORD cb, DWORD cbAlign) {
    if (*pp) {
        CQvxDmoBuffer* p = CQvxDmoBuffer::Of(pp->Get());
        if (p->Unshared() && p->MaxLength() >= cb) return p->SetLength(0);
        pp->Reset();
    }
    return CQvxDmoBuffer::CreateBuffer(pp->Put(), cb ? cb : 1, cbAlign);
}

}  // namespace

bool CQvxContainerDMO::ChainWorksInPlace() {
    // Same byte rate on every link, the container's own included: a packed
    // 24-bit container type, which the members see as 24-in-32, does not.
    const DWORD cbRate = BytesPerSecond(&m_Input.mt);
    if (cbRate == 0) return false;
    for (CDmoNode* pNode : m_Chain) {
        if (pNode->m_cbInputPerSecond != cbRate || pNode->m_cbOutputPerSecond != cbRate) return false;
        // An in-place face serves the first input and output streams only.
        if (pNode->m_dwInputStream != 0 || pNode->m_dwOutputStream != 0) return false;
        ComPtr<IMediaObjectInPlace> pInPlace;
        if (FAILED(pNode->m_pDmo->QueryInterface(IID_IMediaObjectInPlace, pInPlace.PutVoid())) || !pInPlace)
            return false;
    }
    return true;
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart,
                                                    DWORD dwFlags) {
    if (!pData) return E_POINTER;
    if (dwFlags & ~DWORD(DMO_INPLACE_ZERO)) return E_INVALIDARG;
    ManagerLock lock(this);
    // Called back from inside another operation of this thread: refused as
    // the streaming face refuses it.
    if (m_activity != Activity::None && m_dwActivityThread == GetCurrentThreadId()) return E_UNEXPECTED;
    bool fMembersInPlace = false;
    {
        // The members asked here cannot edit the chain from inside.
        BusyScope walk(this, Activity::Walk);
        if (!m_Input.IsSet()) return DMO_E_TYPE_NOT_SET;
        if (!m_Output.IsSet()) {
            // An edit whose last DMO cannot give the output type clears it: a
            // chain that cannot give the type it takes is refused as such.
            CDmoNode* pLast = LastNode();
            return pLast && pLast->TestOutputType(&m_Input.mt) != S_OK ? DMO_E_TYPE_NOT_ACCEPTED
                                                                         : DMO_E_TYPE_NOT_SET;
        }
        if (!SameFormat(&m_Input.mt, &m_Output.mt)) return DMO_E_TYPE_NOT_ACCEPTED;
        if (!m_fTypesSet) return DMO_E_TYPE_NOT_SET;
        if (ulSize % FrameBytes(&m_Input.mt)) return E_INVALIDARG;

        if (m_Chain.empty()) {
            if (dwFlags & DMO_INPLACE_ZERO) memset(pData, SilenceByte(&m_Output.mt), ulSize);
            return S_OK;
        }
        if (ulSize == 0) return S_OK;
        fMembersInPlace = ChainWorksInPlace();
    }
    if (fMembersInPlace) return ProcessMembersInPlace(ulSize, pData, refTimeStart, dwFlags);
    return ProcessThroughChain(ulSize, pData, refTimeStart, dwFlags);
}

HRESULT CQvxContainerDMO::ProcessMembersInPlace(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart,
                                                DWORD dwFlags) {
    BusyScope busy(this, Activity::Processing);
    if (!m_fResourcesAllocated) {
        const HRESULT hr = AllocateResources();
        if (FAILED(hr)) return hr;
    }
    m_fFlushed = false;
    // The zero flag stands for silence whatever the bytes hold, as on the
    // other paths; a first member that ignores the flag then works on silence.
    if (dwFlags & DMO_INPLACE_ZERO) memset(pData, SilenceByte(&m_Input.mt), ulSize);
    // Only the first member's input is the caller's: the zero flag goes to it.
    DWORD dwMemberFlags = dwFlags;
    bool fRinging = false;
    for (CDmoNode* pNode : m_Chain) {
        ComPtr<IMediaObjectInPlace> pInPlace;
        HRESULT hr = pNode->m_pDmo->QueryInterface(IID_IMediaObjectInPlace, pInPlace.PutVoid());
        if (FAILED(hr) || !pInPlace) return E_NOINTERFACE;
        hr = pInPlace->Process(ulSize, pData, refTimeStart, dwMemberFlags);
        if (FAILED(hr)) return hr;
        // S_FALSE: this member still has sound to give.
        if (hr == S_FALSE) fRinging = true;
        dwMemberFlags = DMO_INPLACE_NORMAL;
    }
    return fRinging ? S_FALSE : S_OK;
}

DWORD CQvxContainerDMO::HeldBackBytes() {
    // Each link waits until it holds a whole input block of the node it
    // feeds: up to one block less one frame. Counted in bytes of the
    // container's output and given back in whole frames of it.
    const DWORD cbRate = BytesPerSecond(&m_Output.mt);
    const DWORD cbFrame = FrameBytes(&m_Output.mt);
    if (cbRate == 0) return 0;
    ULONGLONG cbAll = 0;
    for (CDmoNode* pNode : m_Chain) {
        if (pNode->m_cbInputSize <= 1 || pNode->m_cbInputPerSecond == 0) continue;
        MediaTypeValue mt;
        DWORD cbNodeFrame = 1;
        if (pNode->m_pDmo->GetInputCurrentType(pNode->m_dwInputStream, mt.Get()) == S_OK)
            cbNodeFrame = FrameBytes(mt.Get());
        const ULONGLONG cbHeld = (pNode->m_cbInputSize - 1) / cbNodeFrame * cbNodeFrame;
        cbAll += (cbHeld * cbRate + pNode->m_cbInputPerSecond - 1) / pNode->m_cbInputPerSecond;
    }
    const ULONGLONG cbWhole = (cbAll + cbFrame - 1) / cbFrame * cbFrame;
    return cbWhole > 0x7FFFFFFFull ? 0x7FFFFFFFu / cbFrame * cbFrame : DWORD(cbWhole);
}

HRESULT CQvxContainerDMO::DrainToPending(DWORD cbRoom) {
    CQvxDmoBuffer* pPending = CQvxDmoBuffer::Of(m_inPlace.pPending.Get());
    const CDmoNode* pLast = LastNode();
    if (pLast && pLast->m_cbOutputSize > cbRoom) cbRoom = pLast->m_cbOutputSize;
    int cIdle = 0;
    for (;;) {
        const DWORD cbHave = pPending->Length();
        if (pPending->MaxLength() - cbHave < cbRoom) {
            const ULONGLONG cbWant = ULONGLONG(cbHave) + cbRoom;
            if (cbWant > 0xFFFFFFFFull) return E_OUTOFMEMORY;
            const HRESULT hr = pPending->Reallocate(DWORD(cbWant));
            if (FAILED(hr)) return hr;
        }
        DMO_OUTPUT_DATA_BUFFER out;
        ZeroMemory(&out, sizeof(out));
        out.pBuffer = pPending;
        DWORD dwStatus = 0;
        const HRESULT hr = ProcessOutput(0, 1, &out, &dwStatus);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) return S_OK;
        if (pPending->Length() > cbHave) {
            cIdle = 0;
        } else if (!(out.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) || ++cIdle >= kIdleAsks) {
            return S_OK;
        }
    }
}

HRESULT CQvxContainerDMO::ProcessThroughChain(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart,
                                              DWORD dwFlags) {
    // The streaming face is called as a client calls it: it marks itself
    // busy, and refuses edits from inside, for each call.
    InPlaceState& s = m_inPlace;
    const BYTE bSilence = SilenceByte(&m_Output.mt);
    const bool fNewStream = !s.fStarted || !m_fResourcesAllocated || m_fFlushed;
    if (!m_fResourcesAllocated) {
        const HRESULT hr = AllocateStreamingResources();
        if (FAILED(hr)) return hr;
    }
    if (fNewStream) {
        // What an earlier stream left goes; the new one starts with the
        // silence for what the chain will hold back, so that later calls do
        // not fall short when a block fills up.
        s.fStarted = false;   // until the silence is in place
        const DWORD cbHeld = HeldBackBytes();
        if (ULONGLONG(cbHeld) + ulSize > 0xFFFFFFFFull) return E_OUTOFMEMORY;
        HRESULT hr = FreshBuffer(&s.pPending, cbHeld + ulSize, 1);
        if (FAILED(hr)) return hr;
        CQvxDmoBuffer* pPending = CQvxDmoBuffer::Of(s.pPending.Get());
        memset(pPending->Data(), bSilence, cbHeld);
        pPending->SetLength(cbHeld);
        s.cbSilence = cbHeld;
        s.fStarted = true;
    }

    const CDmoNode* pFirst = FirstNode();
    HRESULT hr = FreshBuffer(&s.pInput, ulSize, pFirst ? pFirst->m_cbInputAlignment : 1);
    if (FAILED(hr)) return hr;
    CQvxDmoBuffer* pInput = CQvxDmoBuffer::Of(s.pInput.Get());
    if (dwFlags & DMO_INPLACE_ZERO)
        memset(pInput->Data(), SilenceByte(&m_Input.mt), ulSize);
    else
        memcpy(pInput->Data(), pData, ulSize);
    pInput->SetLength(ulSize);

    hr = ProcessInput(0, pInput, DMO_INPUT_DATA_BUFFERF_TIME, refTimeStart, 0);
    if (hr == HRESULT(DMO_E_NOTACCEPTING)) {
        // Output of an earlier client's call, or a discontinuity, still in
        // the way: taken out first.
        hr = DrainToPending(ulSize);
        if (SUCCEEDED(hr)) hr = ProcessInput(0, pInput, DMO_INPUT_DATA_BUFFERF_TIME, refTimeStart, 0);
    }
    if (FAILED(hr)) return hr;   // the chain did not take the bytes: the caller's are as they were

    // The chain took the bytes: the caller gets output back even when the
    // chain fails part way, silence for what did not come.
    const HRESULT hrDrain = DrainToPending(ulSize);
    CQvxDmoBuffer* pPending = CQvxDmoBuffer::Of(s.pPending.Get());
    DWORD cbHave = 0;
    BYTE* pbHave = pPending->Read(&cbHave);
    DWORD cbGive = cbHave < ulSize ? cbHave : ulSize;
    if (cbGive < ulSize) cbGive -= cbGive % FrameBytes(&m_Output.mt);
    const DWORD cbShort = ulSize - cbGive;
    memset(pData, bSilence, cbShort);
    if (cbGive) memcpy(pData + cbShort, pbHave, cbGive);
    memmove(pbHave, pbHave + cbGive, cbHave - cbGive);
    pPending->SetLength(cbHave - cbGive);
    s.cbSilence += cbShort;
    return FAILED(hrDrain) ? hrDrain : S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::GetLatency(REFERENCE_TIME* pLatencyTime) {
    if (!pLatencyTime) return E_POINTER;
    *pLatencyTime = 0;
    BusyScope busy(this, Activity::Walk);
    REFERENCE_TIME rt = 0;
    for (CDmoNode* pNode : m_Chain) {
        ComPtr<IMediaObjectInPlace> pInPlace;
        if (FAILED(pNode->m_pDmo->QueryInterface(IID_IMediaObjectInPlace, pInPlace.PutVoid())) || !pInPlace) continue;
        REFERENCE_TIME rtMember = 0;
        if (SUCCEEDED(pInPlace->GetLatency(&rtMember)) && rtMember > 0)
            rt = rtMember > kMaxTime - rt ? kMaxTime : rt + rtMember;
    }
    // Through the streaming face the container adds the silence it gives
    // first: what it gave in the running stream, or would give in a new one.
    if (!m_Chain.empty() && m_Input.IsSet() && m_Output.IsSet() && SameFormat(&m_Input.mt, &m_Output.mt) &&
        !ChainWorksInPlace()) {
        const bool fRunning = m_inPlace.fStarted && m_fResourcesAllocated && !m_fFlushed;
        const REFERENCE_TIME rtHeld =
            BytesToTime(fRunning ? m_inPlace.cbSilence : HeldBackBytes(), BytesPerSecond(&m_Output.mt));
        rt = rtHeld > kMaxTime - rt ? kMaxTime : rt + rtHeld;
    }
    *pLatencyTime = rt;
    return S_OK;
}

namespace {

// A member of its own for the clone: the member's own in-place copy, or a
// new object of its class given its saved state.
HRESULT CopyMember(IMediaObject* pDmo, IMediaObject** ppCopy) {
    *ppCopy = nullptr;
    ComPtr<IMediaObjectInPlace> pInPlace;
    if (SUCCEEDED(pDmo->QueryInterface(IID_IMediaObjectInPlace, pInPlace.PutVoid())) && pInPlace) {
        ComPtr<IMediaObjectInPlace> pClone;
        if (SUCCEEDED(pInPlace->Clone(pClone.Put())) && pClone)
            return pClone->QueryInterface(IID_IMediaObject, reinterpret_cast<void**>(ppCopy));
    }
    ComPtr<IPersistStream> pPersist;
    CLSID clsid;
    if (FAILED(pDmo->QueryInterface(IID_IPersistStream, pPersist.PutVoid())) || !pPersist ||
        FAILED(pPersist->GetClassID(&clsid)))
        return E_NOTIMPL;
    ComPtr<IMediaObject> pNew;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, pNew.PutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IPersistStream> pNewPersist;
    hr = pNew->QueryInterface(IID_IPersistStream, pNewPersist.PutVoid());
    if (FAILED(hr) || !pNewPersist) return FAILED(hr) ? hr : E_NOINTERFACE;
    ComPtr<IStream> pStm;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, pStm.Put());
    if (SUCCEEDED(hr)) hr = pPersist->Save(pStm.Get(), FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (SUCCEEDED(hr)) hr = pStm->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) hr = pNewPersist->Load(pStm.Get());
    if (FAILED(hr)) return hr;
    *ppCopy = pNew.Detach();
    return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::Clone(IMediaObjectInPlace** ppMediaObject) {
    if (!ppMediaObject) return E_POINTER;
    *ppMediaObject = nullptr;
    BusyScope busy(this, Activity::Walk);
    // A member that clones the container it sits in would never end.
    if (busy.Refused()) return E_UNEXPECTED;

    ComPtr<IMediaObject> pMo;
    HRESULT hr = CreateInstance(nullptr, IID_IMediaObject, pMo.PutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IQvxDmoManager> pChain;
    hr = pMo->QueryInterface(IID_IQvxDmoManager, pChain.PutVoid());
    if (SUCCEEDED(hr)) hr = pChain->SetMinBufferSize(m_cbMinBuffer);
    // The input type first: each member is then offered the link before it.
    if (SUCCEEDED(hr) && m_Input.IsSet()) hr = pMo->SetInputType(0, &m_Input.mt, 0);
    for (auto it = m_Chain.begin(); SUCCEEDED(hr) && it != m_Chain.end(); ++it) {
        const CDmoNode* pNode = *it;
        ComPtr<IMediaObject> pCopy;
        hr = CopyMember(pNode->m_pDmo, pCopy.Put());
        if (SUCCEEDED(hr))
            hr = pChain->AppendDmo(pCopy.Get(), pNode->m_pszName, pNode->m_dwInputStream, pNode->m_dwOutputStream,
                                   pNode->m_pmtPreferredInput, pNode->m_pmtPreferredOutput);
    }
    if (SUCCEEDED(hr) && m_Output.IsSet()) hr = pMo->SetOutputType(0, &m_Output.mt, 0);
    if (FAILED(hr)) return hr;
    return pMo->QueryInterface(IID_IMediaObjectInPlace, reinterpret_cast<void**>(ppMediaObject));
}
