// Containers inside containers: the members other containers may ask about,
// the refusal of cycles and of nesting deeper than a load accepts.
#include "chain/DmoManager.h"

#include "support/ComPtr.h"

#include <new>

namespace {

template <class T>
void ReleaseMember(const T& m) {
    m.pIdentity->Release();
    if (m.pProbe) m.pProbe->Release();
}

}  // namespace

HRESULT CQvxDmoManager::AdmitMember(CDmoNode* pNode, IMediaObject* pDmo) {
    ComPtr<IUnknown> pSelf;
    HRESULT hr = static_cast<IQvxDmoManager*>(this)->QueryInterface(IID_IUnknown, pSelf.PutVoid());
    if (FAILED(hr)) return hr;
    // The record counts no reference: the caller's, then the node's, keep
    // the DMO alive for as long as the record is there. A DMO that cannot
    // name its identity is taken by its media-object face.
    IUnknown* pIdentity = pDmo;
    {
        ComPtr<IUnknown> pUnk;
        if (SUCCEEDED(pDmo->QueryInterface(IID_IUnknown, pUnk.PutVoid())) && pUnk) pIdentity = pUnk.Get();
    }
    if (pIdentity == pSelf.Get()) return E_INVALIDARG;
    IQvxChainProbe* pProbe = nullptr;
    {
        ComPtr<IQvxChainProbe> pQueried;
        if (SUCCEEDED(pDmo->QueryInterface(IID_IQvxChainProbe, pQueried.PutVoid()))) pProbe = pQueried.Get();
    }
    {
        CritSecGuard lock(&m_csMembers);
        try {
            m_members.push_back(Member{pNode, pIdentity, pProbe});
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    if (!pProbe) return S_OK;

    // Asked after the record is in place: of two threads putting two
    // containers into each other, at least one sees the other's record.
    DWORD cLevels = 0;
    hr = pProbe->ProbeNesting(pSelf.Get(), kMaxContainerNesting, &cLevels);
    if (hr == S_OK || (SUCCEEDED(hr) && cLevels + 1 > kMaxContainerNesting)) hr = E_INVALIDARG;
    if (FAILED(hr)) {
        DropMember(pNode);
        return hr;
    }
    return S_OK;
}

void CQvxDmoManager::DropMember(CDmoNode* pNode) {
    CritSecGuard lock(&m_csMembers);
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        if (it->pNode != pNode) continue;
        m_members.erase(it);
        return;
    }
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::ProbeNesting(IUnknown* pTarget, DWORD cLevelsLeft, DWORD* pcLevels) {
    if (!pcLevels) return E_POINTER;
    *pcLevels = 1;
    if (cLevelsLeft == 0) {
        *pcLevels = kMaxContainerNesting + 1;
        return S_FALSE;
    }
    // A copy with references of its own, taken while the records are there
    // (so their DMOs are alive), so that nothing is called with the lock
    // held and members removed meanwhile stay alive for the walk.
    std::vector<Member> snapshot;
    {
        CritSecGuard lock(&m_csMembers);
        try {
            snapshot = m_members;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (const Member& m : snapshot) {
            m.pIdentity->AddRef();
            if (m.pProbe) m.pProbe->AddRef();
        }
    }
    HRESULT hr = S_FALSE;
    for (const Member& m : snapshot) {
        if (pTarget && m.pIdentity == pTarget) {
            hr = S_OK;
            break;
        }
        if (!m.pProbe) continue;
        DWORD cInner = 0;
        const HRESULT hrInner = m.pProbe->ProbeNesting(pTarget, cLevelsLeft - 1, &cInner);
        if (FAILED(hrInner)) {
            hr = hrInner;
            break;
        }
        const DWORD cHere = cInner > kMaxContainerNesting ? kMaxContainerNesting + 1 : cInner + 1;
        if (cHere > *pcLevels) *pcLevels = cHere;
        if (hrInner == S_OK) {
            hr = S_OK;
            break;
        }
    }
    for (const Member& m : snapshot) ReleaseMember(m);
    return hr;
}

HRESULT CQvxDmoManager::NestingLevels(DWORD* pcLevels) {
    return ProbeNesting(nullptr, kMaxContainerNesting, pcLevels);
}
