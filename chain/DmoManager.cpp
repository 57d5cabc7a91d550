#include "chain/DmoManager.h"

#include "chain/MediaTypes.h"

CQvxDmoManager::CQvxDmoManager(DWORD cbMinBuffer)
    : m_fTypesSet(false), m_fFlushed(true), m_fResourcesAllocated(false), m_cNodes(0), m_pLinks(nullptr), m_cLinks(0),
      m_inputSpares{}, m_convertSpares{}, m_pInputWrap(nullptr), m_pOutputWrap(nullptr), m_hrDeferred(S_OK), m_cbLargestInput(0), m_inLayout(SampleLayout::Other),
      m_fOutPacked(false), m_nInChannels(0), m_cbInFrame(0), m_cbOutFrame(0), m_cbOutPhase(0), m_cbInRate(0), m_iWorkFrom(0), m_fCutOff(false), m_fFirstSaidAccepting(false), m_fFirstJustAsked(false), m_fTakingInput(false),
      m_cbMinBuffer(cbMinBuffer ? cbMinBuffer : 1), m_fDiscontinuity(FALSE), m_fDirty(TRUE),
      m_fTestOnly(FALSE), m_pbInCarry(nullptr), m_pbInCarrySaved(nullptr), m_cbCarryBlock(0), m_cbInCarry(0), m_cbOutCarry(0), m_dwClientLockThread(0), m_cClientLocks(0),
      m_activity(Activity::None), m_dwActivityThread(0) {
    ZeroMemory(&m_Input, sizeof(m_Input));
    ZeroMemory(&m_Output, sizeof(m_Output));
    InitializeCriticalSection(&m_csLock);
    InitializeCriticalSection(&m_csMembers);
}

CQvxDmoManager::~CQvxDmoManager() {
    {
        ManagerLock lock(this);
        RemoveAllNodes();
    }
    if (m_pLinks) {
        // Still present only if the face was never asked to free it.
        ReleaseLinkBuffers();
        CoTaskMemFree(m_pLinks);
        m_pLinks = nullptr;
    }
    ReleaseSpares();
    FreeInputCarry();
    DeleteCriticalSection(&m_csLock);
    DeleteCriticalSection(&m_csMembers);
    m_Chain.clear();
    if (m_Input.IsSet()) MoFreeMediaType(&m_Input.mt);
    if (m_Output.IsSet()) MoFreeMediaType(&m_Output.mt);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::QueryInterface(REFIID riid, void** ppv) {
    return m_pOwner->QueryInterface(riid, ppv);
}
ULONG STDMETHODCALLTYPE CQvxDmoManager::AddRef() { return m_pOwner->AddRef(); }
ULONG STDMETHODCALLTYPE CQvxDmoManager::Release() { return m_pOwner->Release(); }

HRESULT CQvxDmoManager::InnerQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IMediaObject)) return HandOutInterface(static_cast<IMediaObject*>(this), ppv);
    if (IsEqualIID(riid, IID_IQvxDmoManager)) return HandOutInterface(static_cast<IQvxDmoManager*>(this), ppv);
    if (IsEqualIID(riid, IID_IQvxChainProbe)) return HandOutInterface(static_cast<IQvxChainProbe*>(this), ppv);
    HRESULT hr = CUnknownBase::InnerQueryInterface(riid, ppv);
    if (SUCCEEDED(hr)) return hr;
    // A member's in-place face would process that member alone.
    if (IsEqualIID(riid, IID_IMediaObjectInPlace)) return E_NOINTERFACE;

    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    for (CDmoNode* pNode : m_Chain) {
        hr = pNode->m_pDmo->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr)) break;
    }
    return hr;
}

void CQvxDmoManager::Lock() { EnterCriticalSection(&m_csLock); }
void CQvxDmoManager::Unlock() { LeaveCriticalSection(&m_csLock); }

HRESULT CQvxDmoManager::GetNodeAt(DWORD dwPosition, CDmoNode** ppNode) {
    if (dwPosition >= NodeCount()) return E_INVALIDARG;
    if (!ppNode) return E_POINTER;
    auto it = m_Chain.begin();
    for (DWORD i = 0; i < dwPosition; ++i) ++it;
    *ppNode = *it;
    return S_OK;
}

HRESULT CQvxDmoManager::RenegotiateFrom(DWORD dwPosition, CDmoNode* pUpstream) {
    if (dwPosition > NodeCount()) return E_INVALIDARG;
    if (!pUpstream) return E_POINTER;

    CDmoNode* pPrev = pUpstream;
    auto it = m_Chain.begin();
    for (DWORD i = 0; i < dwPosition; ++i) ++it;
    for (; it != m_Chain.end(); ++it) {
        CDmoNode* pNode = *it;
        pNode->ClearTypes();
        HRESULT hr = ConnectNodes(pPrev, pNode);
        if (FAILED(hr)) return hr;
        pPrev = pNode;
    }
    if (m_Output.IsSet()) {
        HRESULT hr = pPrev->SetOutputType(&m_Output.mt);
        if (hr == E_OUTOFMEMORY) return hr;   // a shortage is no refusal: the caller puts the chain back
        if (hr != S_OK && !m_fTestOnly) ClearOutputType();
    }
    return S_OK;
}
