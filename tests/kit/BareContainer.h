// A container without the COM module around it: the manager with its
// media-object and chain faces, as the streaming tests drive it.
#pragma once

#include "chain/DmoManager.h"
#include "support/ComPtr.h"

struct BareContainer {
    CQvxDmoManager* pMgr = nullptr;   // one reference on its own IUnknown
    ComPtr<IMediaObject> pMo;
    ComPtr<IQvxDmoManager> pChain;

    // A new container in place of any held; false when a face is missing.
    bool Make(DWORD cbMinBuffer = 16384) {
        Release();
        pMgr = new CQvxDmoManager(cbMinBuffer);
        IUnknown* pUnk = pMgr->NonDelegatingUnknown();
        pUnk->AddRef();
        return pUnk->QueryInterface(IID_IMediaObject, pMo.PutVoid()) == S_OK &&
               pUnk->QueryInterface(IID_IQvxDmoManager, pChain.PutVoid()) == S_OK;
    }
    void Release() {
        pMo.Reset();
        pChain.Reset();
        if (pMgr) pMgr->NonDelegatingUnknown()->Release();
        pMgr = nullptr;
    }
};
