// The COM support pieces shared by the module's classes: the module lock
// count, a class object with the cached-object counting rule, and a holder
// for the aggregated form of an object.
#pragma once

#include "support/sdk.h"

#include <new>

// Module lock count: objects, client-held class objects and server locks.
void QvxModuleLock();
void QvxModuleUnlock();
LONG QvxModuleLockCount();

// Makes an object of one class: plain when pOuter is null, aggregated
// otherwise (then riid is IID_IUnknown).
typedef HRESULT (*QvxCreateFn)(IUnknown* pOuter, REFIID riid, void** ppv);

// A class object. The reference held by the module's cache keeps no module
// lock; every reference a client holds beyond it does.
class CQvxClassFactory : public IClassFactory {
public:
    explicit CQvxClassFactory(QvxCreateFn pfnCreate);
    CQvxClassFactory(const CQvxClassFactory&) = delete;
    CQvxClassFactory& operator=(const CQvxClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
    virtual ~CQvxClassFactory();

    LONG m_cRef;
    CRITICAL_SECTION m_csRef;
    QvxCreateFn m_pfnCreate;
};

// One row of a module's class table.
struct QvxClassEntry {
    const CLSID* pclsid;
    QvxCreateFn pfnCreate;
    UINT nRegistryScript;       // resource id of the class's "REGISTRY" script
    IUnknown* pCachedFactory;   // owned, null until first asked for
};

// DllGetClassObject over a class table; pcsLock guards first creation.
HRESULT QvxGetClassObject(QvxClassEntry* pTable, size_t cEntries, CRITICAL_SECTION* pcsLock, REFCLSID rclsid,
                          REFIID riid, void** ppv);
// Releases every cached class object (process detach).
void QvxReleaseClassObjects(QvxClassEntry* pTable, size_t cEntries);

// A module's process-wide state: its instance handle, its class table and
// the lock that guards the first creation of the table's class objects.
class QvxModuleState {
public:
    // Constant-initialised, so it is ready before any load hook runs.
    template <size_t N>
    constexpr explicit QvxModuleState(QvxClassEntry (&table)[N])
        : m_pTable(table), m_cEntries(N), m_csClassObjects{} {}
    QvxModuleState(const QvxModuleState&) = delete;
    QvxModuleState& operator=(const QvxModuleState&) = delete;

    // The work of the module's DllMain: set up at process attach, release
    // the cached class objects at process detach.
    BOOL OnDllMain(HINSTANCE hInstance, DWORD dwReason);
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
    HINSTANCE Instance() const { return m_hInstance; }
    const QvxClassEntry* begin() const { return m_pTable; }
    const QvxClassEntry* end() const { return m_pTable + m_cEntries; }

private:
    QvxClassEntry* m_pTable;
    size_t m_cEntries;
    HINSTANCE m_hInstance = nullptr;
    CRITICAL_SECTION m_csClassObjects;
};

// The module that holds the given address; for load hooks that have no
// DllMain argument to take it from.
HMODULE QvxModuleFromAddress(const void* pAddress);

// The aggregated form of an object: a non-delegating IUnknown with its own
// count, holding the object. T provides TableQueryInterface (its interface
// table without IUnknown) and Teardown (destroys the object's state).
template <class T>
class CQvxAggregate final : public IUnknown {
public:
    template <class... Args>
    explicit CQvxAggregate(IUnknown* pOuter, Args... args) : m_cRef(0), m_Object(pOuter, this, args...) {}
    CQvxAggregate(const CQvxAggregate&) = delete;
    CQvxAggregate& operator=(const CQvxAggregate&) = delete;

    T* Object() { return &m_Object; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_Object.TableQueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG c = InterlockedDecrement(&m_cRef);
        if (c == 0) {
            m_cRef = 1;   // releases made during teardown must not start it again
            m_Object.Teardown();
            delete this;
            return 0;
        }
        return ULONG(c);
    }

private:
    ~CQvxAggregate() = default;

    LONG volatile m_cRef;
    T m_Object;
};

// Plain creation of T when pOuter is null, aggregated creation otherwise;
// either form carries the free-threaded marshaler. T has a constructor
// (outer, holder unknown), an object count m_cRefObject, Identity(),
// CreateMarshaler(controlling unknown), QueryInterface and Teardown(), as a
// class built on CQvxComObject (support/ComObject.h) has.
template <class T>
HRESULT QvxCreateComObject(IUnknown* pOuter, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pOuter) {
        T* p = new (std::nothrow) T(nullptr, nullptr);
        if (!p) return E_OUTOFMEMORY;
        // A temporary reference keeps the object alive while the marshaler
        // takes and drops references on it.
        InterlockedIncrement(&p->m_cRefObject);
        HRESULT hr = p->CreateMarshaler(p->Identity());
        InterlockedDecrement(&p->m_cRefObject);
        if (hr != S_OK) {
            p->m_cRefObject = 1;
            p->Teardown();
            delete p;
            return FAILED(hr) ? hr : E_FAIL;
        }
        // The temporary reference is taken again for the query, so that a
        // refused query, which hands back what it got, ends in one teardown
        // through the last release.
        InterlockedIncrement(&p->m_cRefObject);
        hr = p->QueryInterface(riid, ppv);
        if (hr != S_OK) {
            if (SUCCEEDED(hr) && *ppv) static_cast<IUnknown*>(*ppv)->Release();
            *ppv = nullptr;
        }
        p->Release();
        return hr == S_OK ? S_OK : FAILED(hr) ? hr : E_NOINTERFACE;
    }

    // Only the inner unknown can be handed to an outer object: any other
    // face would count on the outer unknown and leave the holder at 0.
    if (!IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    auto* pHolder = new (std::nothrow) CQvxAggregate<T>(pOuter);
    if (!pHolder) return E_OUTOFMEMORY;
    HRESULT hr = pHolder->Object()->CreateMarshaler(pOuter);
    if (hr != S_OK) {
        // Counting the holder up and down tears it down.
        pHolder->AddRef();
        pHolder->Release();
        return FAILED(hr) ? hr : E_FAIL;
    }
    return pHolder->QueryInterface(riid, ppv);
}

