// The container DMO as a COM object: the chain manager with its faces, an
// object reference count, the free-threaded marshaler and, when aggregated,
// the controlling outer unknown.
#pragma once

#include "chain/DmoManager.h"

class CQvxContainerDMO : public CQvxDmoManager, public ISpecifyPropertyPages, public IPersistStream {
public:
    // pOuter and pInner are given only in the aggregated form; pInner is the
    // holder's non-delegating unknown.
    CQvxContainerDMO(IUnknown* pOuter, IUnknown* pInner);
    ~CQvxContainerDMO() override;

    // Plain creation when pOuter is null, aggregated creation otherwise.
    static HRESULT CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv);

    // IUnknown of every face.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // The interface table, IUnknown excluded.
    HRESULT TableQueryInterface(REFIID riid, void** ppv);
    // Frees streaming resources, releases the marshaler, gives back the
    // module lock. The memory goes with the object or its holder.
    void Teardown();

    // ISpecifyPropertyPages
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) override;

    // IPersistStream
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
    HRESULT STDMETHODCALLTYPE IsDirty() override;
    HRESULT STDMETHODCALLTYPE Load(IStream* pStm) override;
    HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) override;
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override;

private:
    template <class T>
    friend HRESULT QvxCreateComObject(IUnknown* pOuter, REFIID riid, void** ppv);

    IUnknown* Identity();
    // The stream's chain into an empty container; Load puts back what was
    // there when this fails.
    HRESULT LoadChain(IStream* pStm);
    HRESULT CreateMarshaler(IUnknown* pControlling);

    LONG volatile m_cRefObject;
    IUnknown* m_pUnkMarshaler;   // inner unknown of the free-threaded marshaler
    IUnknown* m_pOuter;          // not counted; null in the plain form
    IUnknown* m_pInner;          // the holder's unknown in the aggregated form
};
