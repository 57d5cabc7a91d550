// Reference-counted base with a non-delegating IUnknown. The interface faces
// of a derived class forward QueryInterface, AddRef and Release to m_pOwner.
#pragma once

#include "support/sdk.h"

class CUnknownBase {
public:
    explicit CUnknownBase(IUnknown* pOwner = nullptr);
    CUnknownBase(const CUnknownBase&) = delete;
    CUnknownBase& operator=(const CUnknownBase&) = delete;

    virtual HRESULT InnerQueryInterface(REFIID riid, void** ppv);
    virtual ULONG InnerAddRef();
    virtual ULONG InnerRelease();
    virtual ~CUnknownBase();

    // Stores pFace in *ppv and adds one reference through that face.
    static HRESULT HandOutInterface(IUnknown* pFace, void** ppv);

    // The object's own non-delegating IUnknown.
    IUnknown* NonDelegatingUnknown() { return &m_Inner; }

protected:
    class CInner : public IUnknown {
    public:
        explicit CInner(CUnknownBase* pBase) : m_pBase(pBase) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return m_pBase->InnerQueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_pBase->InnerAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_pBase->InnerRelease(); }

    private:
        CUnknownBase* m_pBase;
    };

    CInner m_Inner;
    IUnknown* m_pOwner;   // not counted
    LONG volatile m_cRef;
};
