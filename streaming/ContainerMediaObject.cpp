// The container seen as one DMO with one input and one output stream: the
// input side is answered by the first hosted DMO, the output side by the last.
#include "chain/DmoManager.h"

#include "chain/MediaTypes.h"
#include "streaming/Trace.h"
#include "support/ComPtr.h"

#include <cstring>

namespace {

// Presents a chain of hosted DMOs as one DMO, checking arguments and forwarding to the first or
// last node. A new type goes from SetStreamType through SetTypeRecord to ApplyInputType or
// ApplyOutputType; the accepted copy lands in m_Input or m_Output, and UpdateTypesSet derives
// m_fTypesSet from them. That flag gates allocation, which builds the link table m_pLinks that
// CanAcceptInput consults. ProcessInput and ProcessOutput allocate on demand, then hand over to
// PushInput and PullOutput. An accepted type frees the resources, so the next processing call
// allocates again. The helpers take no lock themselves, so their caller must hold it.
constexpr DWORD kInputBufferFlags =
    DMO_INPUT_DATA_BUFFERF_SYNCPOINT | DMO_INPUT_DATA_BUFFERF_TIME | DMO_INPUT_DATA_BUFFERF_TIMELENGTH;

// Every field but pUnk, and the format bytes.
bool SameMediaType(const DMO_MEDIA_TYPE* a, const DMO_MEDIA_TYPE* b) {
    if (!IsEqualGUID(a->majortype, b->majortype) || !IsEqualGUID(a->subtype, b->subtype) ||
        !IsEqualGUID(a->formattype, b->formattype) || a->bFixedSizeSamples != b->bFixedSizeSamples ||
        a->bTemporalCompression != b->bTemporalCompression || a->lSampleSize != b->lSampleSize ||
        a->cbFormat != b->cbFormat)
        return false;
    if (a->cbFormat == 0) return true;
    // A nonzero size with a null pointer counts as different, even when both sides look like that.
    // In ApplyOutputType this errs towards setting the old type once more.
    return a->pbFormat && b->pbFormat && memcmp(a->pbFormat, b->pbFormat, a->cbFormat) == 0;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) {
    ManagerLock lock(this);
    if (!pcInputStreams || !pcOutputStreams) return E_POINTER;
    *pcInputStreams = 1;
    *pcOutputStreams = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetInputStreamInfo(DWORD dwInputStreamIndex, DWORD* pdwFlags) {
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    *pdwFlags = 0;
    CDmoNode* pFirst = FirstNode();
    if (!pFirst) return S_OK;
    return pFirst->m_pDmo->GetInputStreamInfo(pFirst->m_dwInputStream, pdwFlags);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetOutputStreamInfo(DWORD dwOutputStreamIndex, DWORD* pdwFlags) {
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    if (dwOutputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    *pdwFlags = 0;
    CDmoNode* pLast = LastNode();
    if (!pLast) return S_OK;
    return pLast->m_pDmo->GetOutputStreamInfo(pLast->m_dwOutputStream, pdwFlags);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex,
                                                       DMO_MEDIA_TYPE* pmt) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    CDmoNode* pFirst = FirstNode();
    if (pFirst) return pFirst->m_pDmo->GetInputType(pFirst->m_dwInputStream, dwTypeIndex, pmt);
    // An empty chain passes data through: it offers its output type.
    if (dwTypeIndex != 0 || !m_Output.IsSet()) return E_FAIL;
    return pmt ? MoCopyMediaType(pmt, &m_Output.mt) : S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex,
                                                        DMO_MEDIA_TYPE* pmt) {
    if (dwOutputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    CDmoNode* pLast = LastNode();
    if (pLast) return pLast->m_pDmo->GetOutputType(pLast->m_dwOutputStream, dwTypeIndex, pmt);
    if (dwTypeIndex != 0 || !m_Input.IsSet()) return E_FAIL;
    return pmt ? MoCopyMediaType(pmt, &m_Input.mt) : S_OK;
}

// Clears, tests or sets one side. A set runs in a fixed order: copy the type, offer it to the
// chain, free the resources, store the copy. Every failure before the storing step leaves the
// record itself as this method found it.
HRESULT CQvxDmoManager::SetTypeRecord(StreamTypeRecord* pRecord, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags,
                                      bool fInput) {
    if (dwFlags & DMO_SET_TYPEF_CLEAR) {
        if (pRecord->IsSet()) MoFreeMediaType(&pRecord->mt);
        ZeroMemory(&pRecord->mt, sizeof(pRecord->mt));
        pRecord->dwFlags &= ~StreamTypeRecord::kTypeSet;
        m_fTypesSet = false;
        // Clearing the input always leaves the types incomplete. Clearing the output does not when
        // the last DMO marks its output optional; then m_fTypesSet comes back true and the
        // resources stay allocated.
        if (!UpdateTypesSet()) {
            FlushStreams();
            FreeResources();
        }
        return S_OK;
    }
    if (!pmt) return E_POINTER;

    // Copy first, so that a copy that cannot be made changes nothing.
    MediaTypeValue copy;
    // A test stores nothing, so it skips the copy and cannot fail here for lack of memory.
    if (!m_fTestOnly && FAILED(MoCopyMediaType(copy.Get(), pmt))) return E_OUTOFMEMORY;

    HRESULT hr = fInput ? ApplyInputType(pmt) : ApplyOutputType(pmt);
    if (FAILED(hr)) return hr;
    // The chain refused with a success code: a test reports it as S_FALSE,
    // a real setting as a failure, and nothing is stored.
    if (hr != S_OK) return m_fTestOnly ? S_FALSE : DMO_E_TYPE_NOT_ACCEPTED;
    if (m_fTestOnly) return S_OK;

    // Accepted: only now is what the chain holds dropped. The chain was
    // given the new type while its buffers stayed, so that a refusal costs
    // no data.
    FreeResources();

    if (pRecord->IsSet()) MoFreeMediaType(&pRecord->mt);
    pRecord->mt = *copy.Get();
    ZeroMemory(copy.Get(), sizeof(DMO_MEDIA_TYPE));   // ownership moved to the record
    pRecord->dwFlags |= StreamTypeRecord::kTypeSet;
    // The result is not needed: setting one side while the other is still missing is a success
    // that leaves m_fTypesSet false.
    UpdateTypesSet();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                                       DWORD dwFlags) {
    BusyScope busy(this, Activity::TypeChange);
    if (busy.Refused()) return E_UNEXPECTED;
    return SetStreamType(true, dwInputStreamIndex, pmt, dwFlags);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                                        DWORD dwFlags) {
    BusyScope busy(this, Activity::TypeChange);
    if (busy.Refused()) return E_UNEXPECTED;
    return SetStreamType(false, dwOutputStreamIndex, pmt, dwFlags);
}

HRESULT CQvxDmoManager::SetStreamType(bool fInput, DWORD dwStream, const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    // SetTypeRecord and both Apply methods read this member instead of taking a parameter. It is
    // written on every call, before any early return, so the mode of an earlier call cannot leak
    // into this one.
    m_fTestOnly = (dwFlags & DMO_SET_TYPEF_TEST_ONLY) ? TRUE : FALSE;
    if (dwStream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (dwFlags & ~DWORD(DMO_SET_TYPEF_TEST_ONLY | DMO_SET_TYPEF_CLEAR)) return E_INVALIDARG;
    return SetTypeRecord(fInput ? &m_Input : &m_Output, pmt, dwFlags, fInput);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetInputCurrentType(DWORD dwInputStreamIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pmt) return E_POINTER;
    ManagerLock lock(this);
    if (!m_Input.IsSet()) return DMO_E_TYPE_NOT_SET;
    return MoCopyMediaType(pmt, &m_Input.mt);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetOutputCurrentType(DWORD dwOutputStreamIndex, DMO_MEDIA_TYPE* pmt) {
    if (dwOutputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pmt) return E_POINTER;
    ManagerLock lock(this);
    if (!m_Output.IsSet()) return DMO_E_TYPE_NOT_SET;
    return MoCopyMediaType(pmt, &m_Output.mt);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize,
                                                           DWORD* pcbMaxLookahead, DWORD* pcbAlignment) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pcbSize || !pcbMaxLookahead || !pcbAlignment) return E_POINTER;
    ManagerLock lock(this);
    if (!m_Input.IsSet()) return DMO_E_TYPE_NOT_SET;
    // The sizes come from the node's cached fields, not from a fresh call to the DMO;
    // AllocateChainResources refreshes them. An empty chain answers 1, 0 and 1: any byte count, no
    // lookahead, any address.
    CDmoNode* pFirst = FirstNode();
    *pcbSize = pFirst ? pFirst->m_cbInputSize : 1;
    *pcbMaxLookahead = pFirst ? pFirst->m_cbInputMaxLookahead : 0;
    *pcbAlignment = pFirst ? pFirst->m_cbInputAlignment : 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize,
                                                            DWORD* pcbAlignment) {
    if (dwOutputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pcbSize || !pcbAlignment) return E_POINTER;
    ManagerLock lock(this);
    if (!m_fTypesSet || !m_Output.IsSet()) return DMO_E_TYPE_NOT_SET;
    CDmoNode* pLast = LastNode();
    *pcbSize = pLast ? pLast->m_cbOutputSize : 1;
    *pcbAlignment = pLast ? pLast->m_cbOutputAlignment : 1;
    // At least one whole output frame, which the container delivers whole.
    const DWORD cbFrame = pLast ? OutputFrameBytes() : 0;
    if (*pcbSize < cbFrame) *pcbSize = cbFrame;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetInputMaxLatency(DWORD dwInputStreamIndex,
                                                             REFERENCE_TIME* prtMaxLatency) {
    if (!prtMaxLatency) return E_POINTER;
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    REFERENCE_TIME rtSum = 0;
    for (CDmoNode* pNode : m_Chain) {
        REFERENCE_TIME rt = 0;
        pNode->m_pDmo->GetInputMaxLatency(pNode->m_dwInputStream, &rt);
        rtSum = REFERENCE_TIME(ULONGLONG(rtSum) + ULONGLONG(rt));   // wraps like the 64-bit sum it is
    }
    *prtMaxLatency = rtSum;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::SetInputMaxLatency(DWORD dwInputStreamIndex, REFERENCE_TIME rtMaxLatency) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    const DWORD cNodes = NodeCount();
    if (cNodes == 0) return S_OK;
    const REFERENCE_TIME rtEach = rtMaxLatency / REFERENCE_TIME(cNodes);
    for (CDmoNode* pNode : m_Chain) pNode->m_pDmo->SetInputMaxLatency(pNode->m_dwInputStream, rtEach);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::Flush() {
    BusyScope busy(this, Activity::Resources);
    if (busy.Refused()) return E_UNEXPECTED;
    QVX_TRACE("Flush");
    return FlushStreams();
}

// Does the work at most once between inputs: m_fFlushed stays true until ProcessInput lets new
// data in, so repeated flushes cost nothing.
HRESULT CQvxDmoManager::FlushStreams() {
    if (!m_fTypesSet || m_fFlushed) return S_OK;
    FlushChain();
    m_fFlushed = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::Discontinuity(DWORD dwInputStreamIndex) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    BusyScope busy(this, Activity::Resources);
    if (busy.Refused()) return E_UNEXPECTED;
    if (!m_fTypesSet) return DMO_E_TYPE_NOT_SET;
    // Taken even while the first DMO holds output: it is worked off once
    // the chain has drained. Only a second one before that is refused.
    QVX_TRACE("Discontinuity%s", m_fDiscontinuity ? ": one is pending, refused" : "");
    if (m_fDiscontinuity) return DMO_E_NOTACCEPTING;
    m_fDiscontinuity = TRUE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::AllocateStreamingResources() {
    BusyScope busy(this, Activity::Resources);
    if (busy.Refused()) return E_UNEXPECTED;
    return AllocateResources();
}

// Can be called repeatedly: once allocated it returns S_OK at once. After a failure the flag stays
// false, so the next ProcessInput or ProcessOutput tries again.
HRESULT CQvxDmoManager::AllocateResources() {
    if (!m_fTypesSet) return DMO_E_TYPE_NOT_SET;
    if (m_fResourcesAllocated) return S_OK;
    HRESULT hr = AllocateChainResources();
    if (SUCCEEDED(hr)) m_fResourcesAllocated = true;
    return hr;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::FreeStreamingResources() {
    BusyScope busy(this, Activity::Resources);
    if (busy.Refused()) return E_UNEXPECTED;
    return FreeResources();
}

HRESULT CQvxDmoManager::FreeResources() {
    if (!m_fResourcesAllocated) return S_OK;
    m_fResourcesAllocated = false;
    // FlushChain is called directly because FlushStreams does nothing once m_fTypesSet is false,
    // and resources can still be allocated at that point when a type has just been cleared. It
    // must run before FreeChainResources, while the DMOs still have their streaming resources and
    // the link table exists.
    FlushChain();
    FreeChainResources();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetInputStatus(DWORD dwInputStreamIndex, DWORD* pdwFlags) {
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!pdwFlags) return E_POINTER;
    *pdwFlags = 0;
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    if (!m_fTypesSet) return DMO_E_TYPE_NOT_SET;
    if (CanAcceptInput()) *pdwFlags = DMO_INPUT_STATUSF_ACCEPT_DATA;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer,
                                                       DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                                       REFERENCE_TIME rtTimelength) {
    if (!pBuffer) return E_POINTER;
    if (dwInputStreamIndex != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (dwFlags & ~kInputBufferFlags) return E_INVALIDARG;
    BusyScope busy(this, Activity::Processing);
    if (busy.Refused()) return E_UNEXPECTED;
    if (!m_fResourcesAllocated) {
        HRESULT hr = AllocateResources();
        if (FAILED(hr)) return hr;
    }
    if (!CanAcceptInput()) {
        QVX_TRACE("ProcessInput: not accepting (%s)", m_fDiscontinuity ? "a discontinuity is pending" : "the first DMO");
        return DMO_E_NOTACCEPTING;
    }
    m_fFlushed = false;
    // The first DMO has just said it accepts: its first feed need not ask again.
    m_fFirstJustAsked = m_fFirstSaidAccepting;
    const HRESULT hr = PushInput(dwInputStreamIndex, pBuffer, dwFlags, rtTimestamp, rtTimelength);
    m_fFirstJustAsked = false;
    QVX_TRACE("ProcessInput flags %x time %lld length %lld -> %08x", unsigned(dwFlags), (long long)rtTimestamp,
              (long long)rtTimelength, unsigned(hr));
    return hr;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                                        DMO_OUTPUT_DATA_BUFFER* pOutputBuffers, DWORD* pdwStatus) {
    if (!pdwStatus) return E_POINTER;
    if (cOutputBufferCount != 1 || (dwFlags & ~DWORD(DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER)))
        return E_INVALIDARG;
    if (!pOutputBuffers) return E_POINTER;
    *pdwStatus = 0;
    BusyScope busy(this, Activity::Processing);
    if (busy.Refused()) return E_UNEXPECTED;
    if (!m_fResourcesAllocated) {
        HRESULT hr = AllocateResources();
        if (FAILED(hr)) return hr;
    }
    pOutputBuffers[0].dwStatus = 0;
    HRESULT hr = PullOutput(pOutputBuffers);
    QVX_TRACE("ProcessOutput -> %08x status %x time %lld", unsigned(hr), unsigned(pOutputBuffers[0].dwStatus),
              (long long)pOutputBuffers[0].rtTimestamp);
    if (pOutputBuffers[0].dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE)
        m_Output.dwFlags |= StreamTypeRecord::kIncomplete;
    else
        m_Output.dwFlags &= ~StreamTypeRecord::kIncomplete;
    return hr;
}

// Each Lock(TRUE) enters the critical section once more, which the owning thread may do
// repeatedly, and m_cClientLocks counts those entries. Two Lock(TRUE) calls bring the count to 2,
// two Lock(FALSE) calls bring it back to 0, and a third returns E_UNEXPECTED. Entering blocks
// while another thread owns the section.
HRESULT STDMETHODCALLTYPE CQvxDmoManager::Lock(LONG bLock) {
    const DWORD dwThread = GetCurrentThreadId();
    if (bLock) {
        EnterCriticalSection(&m_csLock);
        if (m_cClientLocks > 0 && m_dwClientLockThread == dwThread) {
            ++m_cClientLocks;
        } else {
            m_dwClientLockThread = dwThread;
            m_cClientLocks = 1;
        }
        return S_OK;
    }
    // Only a lock this thread took through Lock(TRUE) is given back.
    ManagerLock lock(this);
    if (m_cClientLocks == 0 || m_dwClientLockThread != dwThread) return E_UNEXPECTED;
    if (--m_cClientLocks == 0) m_dwClientLockThread = 0;
    // Gives back the entry made by Lock(TRUE). The entry of the local ManagerLock is separate and
    // ends with its scope.
    LeaveCriticalSection(&m_csLock);
    return S_OK;
}

// Recomputes m_fTypesSet from scratch. The input type is always required; the output type may be
// missing only if the last DMO flags its output as optional. With an empty chain dwFlags stays 0,
// so both types are required.
bool CQvxDmoManager::UpdateTypesSet() {
    m_fTypesSet = false;
    if (!m_Input.IsSet()) return false;
    if (!m_Output.IsSet()) {
        DWORD dwFlags = 0;
        CDmoNode* pLast = LastNode();
        if (pLast) pLast->m_pDmo->GetOutputStreamInfo(pLast->m_dwOutputStream, &dwFlags);
        if (!(dwFlags & DMO_OUTPUT_STREAMF_OPTIONAL)) return false;
    }
    m_fTypesSet = true;
    return true;
}

HRESULT CQvxDmoManager::ApplyInputType(const DMO_MEDIA_TYPE* pmt) {
    CDmoNode* pFirst = FirstNode();
    if (!pFirst) {
        if (m_Output.IsSet() && !MediaTypesMatch(&m_Output.mt, pmt) && !m_fTestOnly) ClearOutputType();
        return S_OK;
    }
    // With data inside the chain the first DMO is asked first: clearing
    // types drops what a DMO holds, so its refusal must touch nothing else.
    // For a lone DMO its own test is the whole answer (the output side never
    // fails a change). In a longer chain a test goes on as the real change
    // would, and is rolled back below; the resources stay.
    if (ChainMayHoldData()) {
        const HRESULT hr = pFirst->TestInputType(pmt);
        if (hr != S_OK || (m_fTestOnly && NodeCount() == 1)) return hr;
    }
    pFirst->ClearTypes();
    HRESULT hr = pFirst->SetInputType(pmt);
    if (hr == S_OK) hr = RenegotiateFrom(1, pFirst);
    if (m_fTestOnly || hr != S_OK) {
        pFirst->ClearTypes();
        pFirst->SetInputType(m_Input.IsSet() ? &m_Input.mt : nullptr);
        RenegotiateFrom(1, pFirst);
    }
    return hr;
}

HRESULT CQvxDmoManager::ApplyOutputType(const DMO_MEDIA_TYPE* pmt) {
    CDmoNode* pLast = LastNode();
    if (!pLast) return (m_Input.IsSet() && !MediaTypesMatch(&m_Input.mt, pmt)) ? E_FAIL : S_OK;
    // Only the last DMO is asked, because an output type does not affect the connections before
    // it.
    if (m_fTestOnly) return pLast->m_pDmo->SetOutputType(pLast->m_dwOutputStream, pmt, DMO_SET_TYPEF_TEST_ONLY);
    if (ChainMayHoldData()) {
        const HRESULT hr = pLast->TestOutputType(pmt);
        if (hr != S_OK) return hr;
    }

    // The last DMO's type now, to be put back if the new one fails: a DMO
    // may drop its old type before it finds it cannot take the new one.
    MediaTypeValue before;
    const HRESULT hrBefore = pLast->m_pDmo->GetOutputCurrentType(pLast->m_dwOutputStream, before.Get());
    // Without a copy of the old type there would be nothing to restore from, so this stops before
    // the DMO is changed.
    if (hrBefore == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    const HRESULT hr = pLast->SetOutputType(pmt);
    if (hr == S_OK) return S_OK;

    MediaTypeValue now;
    const HRESULT hrNow = pLast->m_pDmo->GetOutputCurrentType(pLast->m_dwOutputStream, now.Get());
    // After a refusal there are three cases. The DMO had a type: it is set again if it is gone or
    // differs. It had none but has one now: that one is cleared. It could not say what it had: it
    // is left alone. The refusal itself is returned in each case.
    if (hrBefore == S_OK) {
        if ((hrNow != S_OK || !SameMediaType(before.Get(), now.Get())) && pLast->SetOutputType(before.Get()) != S_OK &&
            m_Output.IsSet()) {
            // The old type cannot be had again: the container gives up its
            // own rather than claim one the chain does not have.
            ClearOutputType();
        }
    } else if (hrBefore == HRESULT(DMO_E_TYPE_NOT_SET) && hrNow == S_OK) {
        pLast->m_pDmo->SetOutputType(pLast->m_dwOutputStream, nullptr, DMO_SET_TYPEF_CLEAR);
    }
    return hr;
}

bool CQvxDmoManager::CanAcceptInput() {
    if (m_fDiscontinuity) return false;
    CDmoNode* pFirst = FirstNode();
    if (!pFirst) return !(m_pLinks && m_pLinks[0].pBuffer);
    // The first DMO is asked every time: it may refuse for reasons of its own.
    DWORD dwStatus = 0;
    const HRESULT hr = pFirst->m_pDmo->GetInputStatus(pFirst->m_dwInputStream, &dwStatus);
    QVX_TRACE("node 0 GetInputStatus -> %08x flags %x", unsigned(hr), unsigned(dwStatus));
    // A DMO that cannot tell is given the data and its ProcessInput decides;
    // once it has refused some, no more is taken until it takes that.
    m_fFirstSaidAccepting = hr == E_NOTIMPL || (SUCCEEDED(hr) && (dwStatus & DMO_INPUT_STATUSF_ACCEPT_DATA));
    if (hr == E_NOTIMPL) return !(m_pLinks && m_pLinks[0].pBuffer && m_pLinks[0].reader.fRefusedInput);
    const bool fAccepts = (dwStatus & DMO_INPUT_STATUSF_ACCEPT_DATA) != 0;   // the result itself is not looked at
    if (!fAccepts && m_pLinks) {
        // A refusal means it has output to give: the next ProcessOutput asks.
        m_pLinks[0].reader.fMayHaveOutput = TRUE;
        m_pLinks[0].reader.fRefusedSinceAsked = TRUE;
        m_iWorkFrom = 0;
    }
    return fAccepts;
}

HRESULT CQvxDmoManager::FlushChain() {
    for (CDmoNode* pNode : m_Chain) {
        (void)pNode->m_pDmo->Flush();   // a DMO that fails it is emptied of our data all the same
        pNode->m_cbStashed = 0;   // re-blocked bytes in flight go too
    }
    ReleaseLinkBuffers();
    // The DMOs have let go of their input: so does the spare wrapper.
    if (m_pInputWrap) {
        m_pInputWrap->Release();
        m_pInputWrap = nullptr;
    }
    m_fDiscontinuity = FALSE;
    m_hrDeferred = S_OK;
    m_cbInCarry = m_cbOutCarry = m_cbOutPhase = 0;
    return S_OK;
}

HRESULT CQvxDmoManager::AllocateChainResources() {
    m_fDiscontinuity = FALSE;
    m_hrDeferred = S_OK;
    m_cbLargestInput = 0;
    m_cbInCarry = m_cbOutCarry = m_cbOutPhase = 0;
    for (CDmoNode* pNode : m_Chain) {
        pNode->m_pDmo->AllocateStreamingResources();
        pNode->RefreshSizes();   // the link table is sized from what the DMOs need now
    }
    HRESULT hrLayouts = ReadStreamLayouts();
    if (FAILED(hrLayouts)) return hrLayouts;

    const DWORD cNodes = NodeCount();
    auto* pLinks = static_cast<LinkBufferInfo*>(CoTaskMemAlloc(sizeof(LinkBufferInfo) * (size_t(cNodes) + 1)));
    if (!pLinks) return E_OUTOFMEMORY;
    ZeroMemory(pLinks, sizeof(LinkBufferInfo) * (size_t(cNodes) + 1));
    CDmoNode* pPrev = nullptr;
    DWORD i = 0;
    for (CDmoNode* pNode : m_Chain) {
        pLinks[i].pReader = pNode;
        pLinks[i].reader.fMayHaveOutput = TRUE;   // nothing is known of its output yet
        if (pPrev) {
            // A sum past 32 bits cannot be allocated anyway; keep it at the top.
            ULONGLONG cb = ULONGLONG(pPrev->m_cbOutputSize) + pNode->m_cbInputSize;
            if (cb > 0xFFFFFFFFull) cb = 0xFFFFFFFFull;
            pLinks[i].cbSize = m_cbMinBuffer > cb ? m_cbMinBuffer : DWORD(cb);
            pLinks[i].cbAlignment = pPrev->m_cbOutputAlignment > pNode->m_cbInputAlignment
                                        ? pPrev->m_cbOutputAlignment
                                        : pNode->m_cbInputAlignment;
        }
        pPrev = pNode;
        ++i;
    }
    m_pLinks = pLinks;
    m_cLinks = cNodes + 1;
    m_iWorkFrom = 0;
    return S_OK;
}

HRESULT CQvxDmoManager::FreeChainResources() {
    for (CDmoNode* pNode : m_Chain) pNode->m_pDmo->FreeStreamingResources();
    if (m_pLinks) {
        // The references must go before the table that holds them is freed.
        ReleaseLinkBuffers();
        CoTaskMemFree(m_pLinks);
    }
    m_pLinks = nullptr;
    m_cLinks = 0;
    ReleaseSpares();
    return S_OK;
}

void CQvxDmoManager::ReleaseLinkBuffers() {
    if (!m_pLinks) return;
    for (DWORD i = 0; i < m_cLinks; ++i) {
        LinkBufferInfo& rec = m_pLinks[i];
        if (rec.pBuffer) rec.pBuffer->Release();
        rec.spares.ReleaseAll();
        rec.chunkSpares.ReleaseAll();
        rec.pBuffer = nullptr;
        rec.reader = NodeStreamState{};
    }
    m_iWorkFrom = 0;
}

void CQvxDmoManager::ReleaseSpares() {
    m_inputSpares.ReleaseAll();
    m_convertSpares.ReleaseAll();
    for (IQvxDmoBuffer** pp : {&m_pInputWrap, &m_pOutputWrap}) {
        if (*pp) (*pp)->Release();
        *pp = nullptr;
    }
}
