// The page as a COM object: creation in the plain and aggregated forms with
// the free-threaded marshaler, its interface table, teardown, SetObjects.
#include "page/ContainerDMOprop.h"

#include "resources/resource.h"
#include "support/LiveObjects.h"

namespace {
// Runs the page's COM lifetime and interface lookup. QueryInterface, AddRef and Release go to
// m_pOuter when there is one; otherwise m_cRefObject does the counting and TableQueryInterface
// answers for everything but IUnknown. The last Release runs Teardown before the delete. In
// between, SetObjects swaps the manager reference that Teardown finally drops.
LONG volatile g_cLivePages = 0;
}  // namespace

// Exchanging 0 for 0 leaves the count as it was, so this is an atomic read.
LONG QvxLivePageObjects() { return InterlockedCompareExchange(&g_cLivePages, 0, 0); }

CQvxContainerDMOprop::CQvxContainerDMOprop(IUnknown* pOuter, IUnknown* /*pInner*/)
    : CQvxPropertyPage(IDD_QVXCONTAINERDMOPROP, IDS_TITLEQVXCONTAINERDMOPROP, 0, 0, 0),
      CQvxContainerDMOpropBase(pOuter), m_pManager(nullptr) {
    InterlockedIncrement(&g_cLivePages);
}

CQvxContainerDMOprop::~CQvxContainerDMOprop() { InterlockedDecrement(&g_cLivePages); }

HRESULT CQvxContainerDMOprop::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) {
    return QvxCreateComObject<CQvxContainerDMOprop>(pOuter, riid, ppv);
}

void CQvxContainerDMOprop::Teardown() {
    ReleaseComState();
    m_AvailableDmos.Clear(nullptr);
    if (IQvxDmoManager* p = m_pManager) {
        m_pManager = nullptr;
        p->Release();
    }
    ReleasePageSite();
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMOprop::SetObjects(ULONG cObjects, IUnknown** ppUnk) {
    // A frame closing the page passes no object; the manager reference then
    // lives until the page goes.
    if (cObjects != 1) return E_UNEXPECTED;
    if (!ppUnk || !ppUnk[0]) return E_POINTER;
    // The old manager goes before the new object is queried: if the query fails, the page has
    // none. The argument checks above leave it in place.
    if (IQvxDmoManager* p = m_pManager) {
        m_pManager = nullptr;
        p->Release();
    }
    IQvxDmoManager* pManager = nullptr;
    const HRESULT hr = ppUnk[0]->QueryInterface(IID_IQvxDmoManager, reinterpret_cast<void**>(&pManager));
    // Keeps the reference that QueryInterface returned, so no AddRef is needed.
    m_pManager = SUCCEEDED(hr) ? pManager : nullptr;
    return hr;
}
