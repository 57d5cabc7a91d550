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
            m_members.push_back(Member{pNode, pIdentity, pProbe, false});
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    if (!pProbe) return S_OK;

    // Asked after the record is in place: of two threads putting two
    // containers into each other, at least one sees the other's record.
    // The levels it brings, under the levels that hold this container, must
    // stay within what a load accepts.
    DWORD cLevels = 0, cAbove = 0;
    hr = pProbe->ProbeNesting(pSelf.Get(), kMaxContainerNesting, &cLevels);
    if (hr == S_OK) hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) hr = ProbeHolders(kMaxContainerNesting, &cAbove);
    // Too deep is the answer a load gives for the same nesting.
    if (SUCCEEDED(hr) && cAbove + cLevels > kMaxContainerNesting) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = pProbe->AddHolder(static_cast<IQvxChainProbe*>(this));
    if (FAILED(hr)) {
        DropMember(pNode);
        return hr;
    }
    {
        CritSecGuard lock(&m_csMembers);
        for (Member& m : m_members)
            if (m.pNode == pNode) m.fHolding = true;
    }
    // The levels below are counted again now that the member names this
    // container: an edit below it that looked up before then missed the
    // levels above, and is seen here instead.
    hr = pProbe->ProbeNesting(nullptr, kMaxContainerNesting, &cLevels);
    if (SUCCEEDED(hr)) hr = ProbeHolders(kMaxContainerNesting, &cAbove);
    if (SUCCEEDED(hr) && cAbove + cLevels > kMaxContainerNesting) hr = E_FAIL;
    if (FAILED(hr)) {
        DropMember(pNode);
        return hr;
    }
    return S_OK;
}

void CQvxDmoManager::DropMember(CDmoNode* pNode) {
    Member dropped = {nullptr, nullptr, nullptr, false};
    {
        CritSecGuard lock(&m_csMembers);
        for (auto it = m_members.begin(); it != m_members.end(); ++it) {
            if (it->pNode != pNode) continue;
            dropped = *it;
            m_members.erase(it);
            break;
        }
    }
    // Outside the lock: the member takes its own, and may be asking this
    // container about its holders meanwhile.
    if (dropped.fHolding) dropped.pProbe->RemoveHolder(static_cast<IQvxChainProbe*>(this));
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::AddHolder(IQvxChainProbe* pHolder) {
    if (!pHolder) return E_POINTER;
    CritSecGuard lock(&m_csMembers);
    try {
        m_holders.push_back(pHolder);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::RemoveHolder(IQvxChainProbe* pHolder) {
    CritSecGuard lock(&m_csMembers);
    for (auto it = m_holders.begin(); it != m_holders.end(); ++it) {
        if (*it != pHolder) continue;
        m_holders.erase(it);
        return S_OK;
    }
    return S_FALSE;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::ProbeHolders(DWORD cLevelsLeft, DWORD* pcLevels) {
    if (!pcLevels) return E_POINTER;
    *pcLevels = 1;
    if (cLevelsLeft == 0) {
        *pcLevels = kMaxContainerNesting + 1;
        return S_OK;
    }
    // Held while the holders are asked: a holder takes itself off this list
    // under this lock before it can go, so every one named here is alive.
    CritSecGuard lock(&m_csMembers);
    for (IQvxChainProbe* pHolder : m_holders) {
        DWORD cUp = 0;
        const HRESULT hr = pHolder->ProbeHolders(cLevelsLeft - 1, &cUp);
        if (FAILED(hr)) return hr;
        const DWORD cHere = cUp > kMaxContainerNesting ? kMaxContainerNesting + 1 : cUp + 1;
        if (cHere > *pcLevels) *pcLevels = cHere;
    }
    return S_OK;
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
