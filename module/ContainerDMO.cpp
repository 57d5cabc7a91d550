#include "module/ContainerDMO.h"

#include "support/ComSupport.h"
#include "support/LiveObjects.h"

#include <new>

namespace {
constexpr DWORD kContainerMinBuffer = 16384;
LONG volatile g_cLiveContainers = 0;
}  // namespace

LONG QvxLiveContainerObjects() { return InterlockedCompareExchange(&g_cLiveContainers, 0, 0); }

CQvxContainerDMO::CQvxContainerDMO(IUnknown* pOuter, IUnknown* pInner)
    : CQvxDmoManager(kContainerMinBuffer), m_cRefObject(0), m_pUnkMarshaler(nullptr), m_pOuter(pOuter),
      m_pInner(pInner) {
    QvxModuleLock();
    InterlockedIncrement(&g_cLiveContainers);
}

CQvxContainerDMO::~CQvxContainerDMO() { InterlockedDecrement(&g_cLiveContainers); }

IUnknown* CQvxContainerDMO::Identity() { return static_cast<IMediaObject*>(this); }

HRESULT CQvxContainerDMO::CreateMarshaler(IUnknown* pControlling) {
    return CoCreateFreeThreadedMarshaler(pControlling, &m_pUnkMarshaler);
}

HRESULT CQvxContainerDMO::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) {
    return QvxCreateComObject<CQvxContainerDMO>(pOuter, riid, ppv);
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::QueryInterface(REFIID riid, void** ppv) {
    if (m_pOuter) {
        HRESULT hr = m_pOuter->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr) || m_pOuter == Identity()) return hr;
        return TableQueryInterface(riid, ppv);
    }
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) return HandOutInterface(Identity(), ppv);
    return TableQueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CQvxContainerDMO::AddRef() {
    if (m_pOuter) return m_pOuter->AddRef();
    return ULONG(InterlockedIncrement(&m_cRefObject));
}

ULONG STDMETHODCALLTYPE CQvxContainerDMO::Release() {
    if (m_pOuter) return m_pOuter->Release();
    LONG c = InterlockedDecrement(&m_cRefObject);
    if (c == 0) {
        m_cRefObject = 1;
        Teardown();
        delete this;
        return 0;
    }
    return ULONG(c);
}

HRESULT CQvxContainerDMO::TableQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IMediaObject)) return HandOutInterface(static_cast<IMediaObject*>(this), ppv);
    if (IsEqualIID(riid, IID_ISpecifyPropertyPages))
        return HandOutInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    if (IsEqualIID(riid, IID_IPersistStream)) return HandOutInterface(static_cast<IPersistStream*>(this), ppv);
    if (IsEqualIID(riid, IID_IKsPropertySet)) return HandOutInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (IsEqualIID(riid, IID_IQvxDmoManager)) return HandOutInterface(static_cast<IQvxDmoManager*>(this), ppv);
    if (IsEqualIID(riid, IID_IQvxChainProbe)) return HandOutInterface(static_cast<IQvxChainProbe*>(this), ppv);
    if (IsEqualIID(riid, IID_IMarshal)) {
        if (!m_pUnkMarshaler) return E_NOINTERFACE;
        return m_pUnkMarshaler->QueryInterface(riid, ppv);
    }
    HRESULT hr = CQvxDmoManager::InnerQueryInterface(riid, ppv);
    if (hr == S_OK) return S_OK;
    // Only S_OK is taken; a pointer that came with another success code is
    // given back so that no reference leaks.
    if (SUCCEEDED(hr) && *ppv) static_cast<IUnknown*>(*ppv)->Release();
    *ppv = nullptr;
    return E_NOINTERFACE;
}

void CQvxContainerDMO::Teardown() {
    FreeStreamingResources();
    if (m_pUnkMarshaler) m_pUnkMarshaler->Release();
    m_pUnkMarshaler = nullptr;
    QvxModuleUnlock();
}
