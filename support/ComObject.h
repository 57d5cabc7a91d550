// The IUnknown of the module's COM classes, written once: the plain and the
// aggregated form, the object count, the aggregated free-threaded marshaler
// and the interface table.
//
// A class lists its faces in table order, each as QvxFace<Interface, IID>;
// the first face is also the object's identity:
//
//     class CThing : public IFoo, public IBar,
//                    public CQvxComObject<CThing, QvxFace<IFoo, IID_IFoo>, QvxFace<IBar, IID_IBar>> {
//         QVX_COM_OBJECT_IUNKNOWN()
//     };
//
// Adding an interface is one more QvxFace in that list (and the interface
// among the class's bases). A query the table does not answer goes to the
// class's QueryFallback(riid, ppv), when it declares one, else gets
// E_NOINTERFACE.
#pragma once

#include "support/ComSupport.h"

template <class I, const IID& iid>
struct QvxFace {
    using Interface = I;
    static const IID& Iid() { return iid; }
};

template <class Derived, class First, class... Rest>
class CQvxComObject {
public:
    // pOuter is given only in the aggregated form. Every object holds a
    // module lock from here to its teardown.
    explicit CQvxComObject(IUnknown* pOuter) : m_cRefObject(0), m_pUnkMarshaler(nullptr), m_pOuter(pOuter) {
        QvxModuleLock();
    }
    CQvxComObject(const CQvxComObject&) = delete;
    CQvxComObject& operator=(const CQvxComObject&) = delete;

    // The interface table, IUnknown excluded: the faces in order, then the
    // marshaler, then the class's own fallback.
    HRESULT TableQueryInterface(REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (HandOutFace<First>(riid, ppv) || (HandOutFace<Rest>(riid, ppv) || ...)) return S_OK;
        if (IsEqualIID(riid, IID_IMarshal)) {
            if (!m_pUnkMarshaler) return E_NOINTERFACE;
            return m_pUnkMarshaler->QueryInterface(riid, ppv);
        }
        return Fallback(static_cast<Derived*>(this), riid, ppv, 0);
    }

    // For QvxCreateComObject and CQvxAggregate.
    IUnknown* Identity() { return static_cast<typename First::Interface*>(static_cast<Derived*>(this)); }
    HRESULT CreateMarshaler(IUnknown* pControlling) {
        return CoCreateFreeThreadedMarshaler(pControlling, &m_pUnkMarshaler);
    }
    LONG volatile m_cRefObject;

protected:
    ~CQvxComObject() = default;

    // The bodies of the class's IUnknown methods.
    HRESULT ObjectQueryInterface(REFIID riid, void** ppv) {
        if (m_pOuter) {
            HRESULT hr = m_pOuter->QueryInterface(riid, ppv);
            if (SUCCEEDED(hr) || m_pOuter == Identity()) return hr;
            return TableQueryInterface(riid, ppv);
        }
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = Identity();
            Identity()->AddRef();
            return S_OK;
        }
        return TableQueryInterface(riid, ppv);
    }
    ULONG ObjectAddRef() {
        if (m_pOuter) return m_pOuter->AddRef();
        return ULONG(InterlockedIncrement(&m_cRefObject));
    }
    ULONG ObjectRelease() {
        if (m_pOuter) return m_pOuter->Release();
        const LONG c = InterlockedDecrement(&m_cRefObject);
        if (c == 0) {
            m_cRefObject = 1;   // releases made during teardown must not start it again
            static_cast<Derived*>(this)->Teardown();
            delete static_cast<Derived*>(this);
            return 0;
        }
        return ULONG(c);
    }

    // The part of every teardown: the marshaler goes, then the module lock.
    void ReleaseComState() {
        if (m_pUnkMarshaler) m_pUnkMarshaler->Release();
        m_pUnkMarshaler = nullptr;
        QvxModuleUnlock();
    }

    IUnknown* m_pUnkMarshaler;   // inner unknown of the free-threaded marshaler
    IUnknown* m_pOuter;          // not counted; null in the plain form

private:
    template <class Face>
    bool HandOutFace(REFIID riid, void** ppv) {
        if (!IsEqualIID(riid, Face::Iid())) return false;
        auto* p = static_cast<typename Face::Interface*>(static_cast<Derived*>(this));
        *ppv = p;
        p->AddRef();
        return true;
    }
    template <class D>
    static auto Fallback(D* p, REFIID riid, void** ppv, int) -> decltype(p->QueryFallback(riid, ppv)) {
        return p->QueryFallback(riid, ppv);
    }
    template <class D>
    static HRESULT Fallback(D*, REFIID, void**, long) {
        return E_NOINTERFACE;
    }
};

// The three IUnknown methods of a class built on CQvxComObject; every face
// of the class answers through them.
#define QVX_COM_OBJECT_IUNKNOWN()                                                              \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {               \
        return ObjectQueryInterface(riid, ppv);                                                \
    }                                                                                          \
    ULONG STDMETHODCALLTYPE AddRef() override { return ObjectAddRef(); }                       \
    ULONG STDMETHODCALLTYPE Release() override { return ObjectRelease(); }
