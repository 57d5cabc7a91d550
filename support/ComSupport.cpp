/*
 * Supplies the class-object side of a COM DLL: it finds a class by CLSID, makes its factory on
 * first request and keeps that factory in the table row. A request goes from the module state to
 * the table lookup and then to the factory, whose creation function makes the object. Factories
 * and server locks share one module lock count. Process attach must come before a lookup, because
 * it sets up the lock that guards the cache.
 */
#include "support/ComSupport.h"

namespace {
LONG volatile g_cModuleLocks = 0;
}

void QvxModuleLock() { InterlockedIncrement(&g_cModuleLocks); }
void QvxModuleUnlock() { InterlockedDecrement(&g_cModuleLocks); }
// Swapping 0 for 0 changes nothing, so this is an atomic read.
LONG QvxModuleLockCount() { return InterlockedCompareExchange(&g_cModuleLocks, 0, 0); }

CQvxClassFactory::CQvxClassFactory(QvxCreateFn pfnCreate) : m_cRef(0), m_pfnCreate(pfnCreate) {
    InitializeCriticalSection(&m_csRef);
}

CQvxClassFactory::~CQvxClassFactory() { DeleteCriticalSection(&m_csRef); }

HRESULT STDMETHODCALLTYPE CQvxClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The count and the module lock move together under m_csRef, so a concurrent Release cannot slip
// between them. The cache holds 1; a first client makes 2 and locks the module, a second makes 3
// and adds no lock.
ULONG STDMETHODCALLTYPE CQvxClassFactory::AddRef() {
    EnterCriticalSection(&m_csRef);
    LONG c = InterlockedIncrement(&m_cRef);
    if (c == 2) QvxModuleLock();   // the first reference beyond the cache's
    LeaveCriticalSection(&m_csRef);
    return ULONG(c);
}

ULONG STDMETHODCALLTYPE CQvxClassFactory::Release() {
    EnterCriticalSection(&m_csRef);
    LONG c = InterlockedDecrement(&m_cRef);
    if (c == 1) QvxModuleUnlock();
    LeaveCriticalSection(&m_csRef);
    // Deletion waits until the section is left, since the destructor deletes that section.
    if (c == 0) delete this;
    return ULONG(c);
}

HRESULT STDMETHODCALLTYPE CQvxClassFactory::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pOuter && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    return m_pfnCreate(pOuter, riid, ppv);
}

HRESULT STDMETHODCALLTYPE CQvxClassFactory::LockServer(BOOL fLock) {
    if (fLock)
        QvxModuleLock();
    else
        QvxModuleUnlock();
    return S_OK;
}

HRESULT QvxGetClassObject(QvxClassEntry* pTable, size_t cEntries, CRITICAL_SECTION* pcsLock, REFCLSID rclsid,
                          REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    QvxClassEntry* pEntry = nullptr;
    for (size_t i = 0; i < cEntries && !pEntry; ++i)
        if (IsEqualCLSID(*pTable[i].pclsid, rclsid)) pEntry = &pTable[i];
    if (!pEntry) return CLASS_E_CLASSNOTAVAILABLE;

    HRESULT hr = S_OK;
    // Read the cache under the lock too: a plain read could race with the
    // first creation on another thread.
    EnterCriticalSection(pcsLock);
    if (!pEntry->pCachedFactory) {
        // The count starts at 0; the query below raises it to 1, the cache's own reference.
        CQvxClassFactory* pFactory = new (std::nothrow) CQvxClassFactory(pEntry->pfnCreate);
        if (!pFactory)
            hr = E_OUTOFMEMORY;
        else
            hr = pFactory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pEntry->pCachedFactory));
    }
    IUnknown* pCached = pEntry->pCachedFactory;
    LeaveCriticalSection(pcsLock);
    if (FAILED(hr)) return hr;

    // The client's reference raises the count past the cache's, which locks the module.
    hr = pCached->QueryInterface(riid, ppv);
    if (hr == S_OK && !*ppv) return CLASS_E_CLASSNOTAVAILABLE;
    return hr;
}

void QvxReleaseClassObjects(QvxClassEntry* pTable, size_t cEntries) {
    for (size_t i = 0; i < cEntries; ++i) {
        if (pTable[i].pCachedFactory) pTable[i].pCachedFactory->Release();
        // A null row lets a repeated call skip it.
        pTable[i].pCachedFactory = nullptr;
    }
}

BOOL QvxModuleState::OnDllMain(HINSTANCE hInstance, DWORD dwReason) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        m_hInstance = hInstance;
        InitializeCriticalSection(&m_csClassObjects);
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        QvxReleaseClassObjects(m_pTable, m_cEntries);
        DeleteCriticalSection(&m_csClassObjects);
    }
    return TRUE;
}

HRESULT QvxModuleState::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return QvxGetClassObject(m_pTable, m_cEntries, &m_csClassObjects, rclsid, riid, ppv);
}

HMODULE QvxModuleFromAddress(const void* pAddress) {
    HMODULE hModule = nullptr;
    // The module's reference count is left alone, so the caller must not free this handle; a
    // failed lookup leaves it null.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(pAddress), &hModule);
    return hModule;
}
