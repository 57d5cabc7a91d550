// Streaming interfaces: property sets.
#pragma once

#include "objidl.h"
#include "ks.h"
#include "uuids.h"

// Declares a generic property channel in which a set GUID plus a numeric id selects the value, and
// untyped, sized buffers carry it.
EXTERN_C const IID IID_IKsPropertySet;

// QuerySupported returns separate bits for get and set support, so test the bit for the direction
// needed.
interface IKsPropertySet : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                          DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                          DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData,
                                          DWORD* pcbReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) = 0;
};
