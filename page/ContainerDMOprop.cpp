// The page as a COM object: creation in the plain and aggregated forms with
// the free-threaded marshaler, its interface table, teardown, SetObjects.
#include "page/ContainerDMOprop.h"

#include "resources/resource.h"
#include "support/ComSupport.h"
#include "support/LiveObjects.h"

#include <new>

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
    : CQvxPropertyPage(IDD_QVXCONTAINERDMOPROP, IDS_TITLEQVXCONTAINERDMOPROP, 0, 0, 0), m_cRefObject(0),
      m_pUnkMarshaler(nullptr), m_pOuter(pOuter), m_pManager(nullptr) {
    // Paired with QvxModuleUnlock in Teardown, not with the destructor: a page must go through
    // Teardown before it is deleted.
    QvxModuleLock();
    InterlockedIncrement(&g_cLivePages);
}

CQvxContainerDMOprop::~CQvxContainerDMOprop() { InterlockedDecrement(&g_cLivePages); }

// COM identity needs one fixed address for IUnknown, so the cast always goes through the same
// base.
IUnknown* CQvxContainerDMOprop::Identity() { return static_cast<IPropertyPage*>(this); }

HRESULT CQvxContainerDMOprop::CreateMarshaler(IUnknown* pControlling) {
    // pControlling becomes the marshaler's outer unknown; the inner unknown stored here is owned
    // until Teardown.
    return CoCreateFreeThreadedMarshaler(pControlling, &m_pUnkMarshaler);
}

HRESULT CQvxContainerDMOprop::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) {
    return QvxCreateComObject<CQvxContainerDMOprop>(pOuter, riid, ppv);
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMOprop::QueryInterface(REFIID riid, void** ppv) {
    if (m_pOuter) {
        HRESULT hr = m_pOuter->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr) || m_pOuter == Identity()) return hr;
        return TableQueryInterface(riid, ppv);
    }
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = Identity();
        AddRef();
        return S_OK;
    }
    return TableQueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CQvxContainerDMOprop::AddRef() {
    if (m_pOuter) return m_pOuter->AddRef();
    return ULONG(InterlockedIncrement(&m_cRefObject));
}

ULONG STDMETHODCALLTYPE CQvxContainerDMOprop::Release() {
    if (m_pOuter) return m_pOuter->Release();
    LONG c = InterlockedDecrement(&m_cRefObject);
    if (c == 0) {
        // At 1, an AddRef and Release pair inside Teardown counts 2, then 1, and so misses this
        // branch.
        m_cRefObject = 1;   // releases made during teardown must not start it again
        Teardown();
        delete this;
        return 0;
    }
    return ULONG(c);
}

HRESULT CQvxContainerDMOprop::TableQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IPropertyPage)) {
        *ppv = static_cast<IPropertyPage*>(this);
        // Goes through AddRef rather than the counter, so an aggregated page counts this reference
        // on its outer object.
        AddRef();
        return S_OK;
    }
    if (IsEqualIID(riid, IID_IMarshal)) {
        if (!m_pUnkMarshaler) return E_NOINTERFACE;
        // The marshaler counts the IMarshal reference itself, on its controlling unknown; another
        // AddRef here would leak.
        return m_pUnkMarshaler->QueryInterface(riid, ppv);
    }
    return E_NOINTERFACE;
}

void CQvxContainerDMOprop::Teardown() {
    if (m_pUnkMarshaler) m_pUnkMarshaler->Release();
    m_pUnkMarshaler = nullptr;
    QvxModuleUnlock();
    m_AvailableDmos.Clear(nullptr);
    if (IQvxDmoManager* p = m_pManager) {
        // Cleared before the Release, so a call coming back in finds no manager instead of a dying
        // one.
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
