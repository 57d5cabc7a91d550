// IKsPropertySet on the container: requests go to the hosted DMOs. A Set is
// broadcast; a Get or QuerySupported is answered by the first DMO that can.
#include "chain/DmoManager.h"

#include "support/ComPtr.h"

// The result starts as E_NOTIMPL and becomes S_OK once one hosted DMO accepts the property.
// Refusals by the others are dropped, so S_OK means at least one took it, not that all did. An
// empty chain gives E_NOTIMPL.
HRESULT STDMETHODCALLTYPE CQvxDmoManager::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                              DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData) {
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    HRESULT hrResult = E_NOTIMPL;
    for (CDmoNode* pNode : m_Chain) {
        ComPtr<IKsPropertySet> pSet;
        if (FAILED(pNode->m_pDmo->QueryInterface(IID_IKsPropertySet, pSet.PutVoid())) || !pSet) continue;
        // The loop goes on after a success, so with three DMOs of which only the second accepts,
        // the third is still asked and the result stays S_OK.
        if (SUCCEEDED(pSet->Set(guidPropSet, dwPropID, pInstanceData, cbInstanceData, pPropData, cbPropData)))
            hrResult = S_OK;
    }
    return hrResult;
}

// Chain order decides who answers: a DMO nearer the front hides the value of a later one with the
// same property.
HRESULT STDMETHODCALLTYPE CQvxDmoManager::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                                              DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData,
                                              DWORD* pcbReturned) {
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    for (CDmoNode* pNode : m_Chain) {
        ComPtr<IKsPropertySet> pSet;
        if (FAILED(pNode->m_pDmo->QueryInterface(IID_IKsPropertySet, pSet.PutVoid())) || !pSet) continue;
        HRESULT hr =
            pSet->Get(guidPropSet, dwPropID, pInstanceData, cbInstanceData, pPropData, cbPropData, pcbReturned);
        // The DMO's own success code is passed on unchanged, whereas a failure only moves the
        // search to the next DMO.
        if (SUCCEEDED(hr)) return hr;
    }
    return E_NOTIMPL;
}

// Support bits are not merged along the chain; the caller sees those of the first DMO that
// succeeds.
HRESULT STDMETHODCALLTYPE CQvxDmoManager::QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                                         DWORD* pTypeSupport) {
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    for (CDmoNode* pNode : m_Chain) {
        ComPtr<IKsPropertySet> pSet;
        if (FAILED(pNode->m_pDmo->QueryInterface(IID_IKsPropertySet, pSet.PutVoid())) || !pSet) continue;
        HRESULT hr = pSet->QuerySupported(guidPropSet, dwPropID, pTypeSupport);
        if (SUCCEEDED(hr)) return hr;
    }
    return E_NOTIMPL;
}
