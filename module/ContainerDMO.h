// The container DMO as a COM object: the chain manager with its faces, an
// object reference count, the free-threaded marshaler and, when aggregated,
// the controlling outer unknown.
#pragma once

#include "chain/DmoManager.h"
#include "streaming/ContainerInPlace.h"
#include "support/ComObject.h"

class CQvxContainerDMO;
using CQvxContainerDMOBase =
    CQvxComObject<CQvxContainerDMO, QvxFace<IMediaObject, IID_IMediaObject>,
                  QvxFace<IMediaObjectInPlace, IID_IMediaObjectInPlace>,
                  QvxFace<ISpecifyPropertyPages, IID_ISpecifyPropertyPages>, QvxFace<IPersistStream, IID_IPersistStream>,
                  QvxFace<IKsPropertySet, IID_IKsPropertySet>, QvxFace<IQvxDmoManager, IID_IQvxDmoManager>,
                  QvxFace<IQvxChainProbe, IID_IQvxChainProbe>>;

class CQvxContainerDMO : public CQvxDmoManager,
                         public ISpecifyPropertyPages,
                         public IPersistStream,
                         public IMediaObjectInPlace,
                         public CQvxContainerDMOBase {
public:
    // pOuter is given only in the aggregated form (pInner, the holder's
    // non-delegating unknown, is not needed).
    CQvxContainerDMO(IUnknown* pOuter, IUnknown* pInner);
    ~CQvxContainerDMO() override;

    // Plain creation when pOuter is null, aggregated creation otherwise.
    static HRESULT CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv);

    // IUnknown of every face.
    QVX_COM_OBJECT_IUNKNOWN()

    // What the interface table does not answer: the hosted DMOs.
    HRESULT QueryFallback(REFIID riid, void** ppv);
    // Frees streaming resources, releases the marshaler, gives back the
    // module lock and empties the chain. The memory goes with the object or
    // its holder.
    void Teardown();

    // ISpecifyPropertyPages
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) override;

    // IPersistStream
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) override;
    HRESULT STDMETHODCALLTYPE IsDirty() override;
    HRESULT STDMETHODCALLTYPE Load(IStream* pStm) override;
    HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) override;
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override;

    // IMediaObjectInPlace (streaming/ContainerInPlace.cpp): the whole chain
    // over the caller's bytes.
    HRESULT STDMETHODCALLTYPE Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE Clone(IMediaObjectInPlace** ppMediaObject) override;
    HRESULT STDMETHODCALLTYPE GetLatency(REFERENCE_TIME* pLatencyTime) override;

private:
    bool ChainWorksInPlace();
    HRESULT ProcessMembersInPlace(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart, DWORD dwFlags);
    HRESULT ProcessThroughChain(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart, DWORD dwFlags);
    HRESULT DrainToPending(DWORD cbRoom);
    DWORD HeldBackBytes();

    // The stream's chain into an empty container; Load puts back what was
    // there when this fails.
    HRESULT LoadChain(IStream* pStm);

    InPlaceState m_inPlace;
};
