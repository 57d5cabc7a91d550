#include "module/ContainerDMO.h"

#include "support/LiveObjects.h"

namespace {
constexpr DWORD kContainerMinBuffer = 16384;
LONG volatile g_cLiveContainers = 0;
}  // namespace

// Exchanging 0 for 0 changes nothing, which makes this an atomic read.
LONG QvxLiveContainerObjects() { return InterlockedCompareExchange(&g_cLiveContainers, 0, 0); }

CQvxContainerDMO::CQvxContainerDMO(IUnknown* pOuter, IUnknown* /*pInner*/)
    : CQvxDmoManager(kContainerMinBuffer), CQvxContainerDMOBase(pOuter) {
    InterlockedIncrement(&g_cLiveContainers);
}

CQvxContainerDMO::~CQvxContainerDMO() { InterlockedDecrement(&g_cLiveContainers); }

HRESULT CQvxContainerDMO::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) {
    return QvxCreateComObject<CQvxContainerDMO>(pOuter, riid, ppv);
}

HRESULT CQvxContainerDMO::QueryFallback(REFIID riid, void** ppv) {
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
    ReleaseComState();
    // The chain goes while the object is whole: a member asking its holders
    // on another thread may still be calling this one until it is let go.
    ManagerLock lock(this);
    RemoveAllNodes();
}
