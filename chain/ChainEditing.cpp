// The IQvxDmoManager operations: every edit renegotiates types along the
// chain and is refused, with the chain put back, when neighbours cannot agree.
#include "chain/DmoManager.h"

#include "chain/MediaTypes.h"
#include "support/ComPtr.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

// A refusal that a hosted DMO reported with a success code other than S_OK
// is passed on as the published "type not accepted" failure.
HRESULT AsRefusal(HRESULT hr) { return SUCCEEDED(hr) ? DMO_E_TYPE_NOT_ACCEPTED : hr; }

}  // namespace

// The position 0 is a placeholder; InsertNode replaces it with the end of the chain.
HRESULT STDMETHODCALLTYPE CQvxDmoManager::AppendDmo(IMediaObject* pDmo, LPCSTR pszName, DWORD dwInputStream,
                                                    DWORD dwOutputStream, const DMO_MEDIA_TYPE* pmtPreferredInput,
                                                    const DMO_MEDIA_TYPE* pmtPreferredOutput) {
    BusyScope busy(this, Activity::Edit);
    if (busy.Refused()) return E_UNEXPECTED;
    return InsertNode(0, true, pDmo, pszName, dwInputStream, dwOutputStream, pmtPreferredInput, pmtPreferredOutput);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::AppendDmoByClsid(REFCLSID clsid, LPCSTR pszName, IMediaObject** ppDmo,
                                                           DWORD dwInputStream, DWORD dwOutputStream,
                                                           const DMO_MEDIA_TYPE* pmtPreferredInput,
                                                           const DMO_MEDIA_TYPE* pmtPreferredOutput) {
    return InsertByClsid(0, true, clsid, pszName, ppDmo, dwInputStream, dwOutputStream, pmtPreferredInput,
                         pmtPreferredOutput);
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::InsertDmo(DWORD dwPosition, IMediaObject* pDmo, LPCSTR pszName,
                                                    DWORD dwInputStream, DWORD dwOutputStream,
                                                    const DMO_MEDIA_TYPE* pmtPreferredInput,
                                                    const DMO_MEDIA_TYPE* pmtPreferredOutput) {
    BusyScope busy(this, Activity::Edit);
    if (busy.Refused()) return E_UNEXPECTED;
    return InsertNode(dwPosition, false, pDmo, pszName, dwInputStream, dwOutputStream, pmtPreferredInput,
                      pmtPreferredOutput);
}

// Expects the caller to hold the edit scope. The new node is negotiated with its neighbours while
// still outside m_Chain and is linked in only once everything has agreed, so a refusal has types
// to restore but no list to repair.
HRESULT CQvxDmoManager::InsertNode(DWORD dwPosition, bool fAppend, IMediaObject* pDmo, LPCSTR pszName,
                                   DWORD dwInputStream, DWORD dwOutputStream, const DMO_MEDIA_TYPE* pmtPreferredInput,
                                   const DMO_MEDIA_TYPE* pmtPreferredOutput) {
    const DWORD cNodes = NodeCount();
    // An append finds the end here, under the lock, so that a concurrent
    // edit can neither move it nor make it invalid.
    if (fAppend) dwPosition = cNodes;
    // A position equal to the count is valid and means the end: with three nodes, 0 to 3 are
    // accepted.
    if (dwPosition > cNodes) return E_INVALIDARG;

    std::unique_ptr<CDmoNode> pNode(new (std::nothrow) CDmoNode());
    if (!pNode) return E_OUTOFMEMORY;
    // The list element is made before anything changes: putting it into the
    // chain at the end can then no longer fail.
    std::list<CDmoNode*> element;
    try {
        element.push_back(pNode.get());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // A DMO that would close a cycle is refused before the node asks it
    // anything: its answers would come from this chain.
    HRESULT hr = pDmo ? AdmitMember(pNode.get(), pDmo) : S_OK;
    // AdmitMember leaves no record behind when it fails, so the guard below is not needed yet.
    if (FAILED(hr)) return hr;
    // Every refusal from here on takes the member record back.
    struct AdmittedMember {
        CQvxDmoManager* pManager;
        CDmoNode* pNode;
        // The guard is declared after the owning pNode and so runs before the node is deleted. The
        // member record holds no reference of its own, and DropMember may still call into the DMO.
        ~AdmittedMember() {
            if (pNode) pManager->DropMember(pNode);
        }
    } admitted = {this, pDmo ? pNode.get() : nullptr};
    hr = pNode->Init(pDmo, pszName, dwInputStream, dwOutputStream, pmtPreferredInput, pmtPreferredOutput);
    if (FAILED(hr)) return hr;

    FreeResources();
    pNode->ClearTypes();

    CDmoNode* pUp = nullptr;
    CDmoNode* pDown = nullptr;
    // The new node is not in the list yet, so dwPosition still names its downstream neighbour.
    // Inserting at 1 into A, B gives pUp = A and pDown = B.
    if (dwPosition > 0) GetNodeAt(dwPosition - 1, &pUp);
    if (dwPosition < cNodes) GetNodeAt(dwPosition, &pDown);

    if (m_Input.IsSet() && !pUp) {
        hr = pNode->SetInputType(&m_Input.mt);
        // Only S_OK counts as agreement. Passing S_FALSE on would tell the caller that the DMO had
        // been inserted. No neighbour has been touched yet, so nothing is put back.
        if (hr != S_OK) return AsRefusal(hr);
    }

    if (pUp) {
        hr = ConnectNodes(pUp, pNode.get());
        if (FAILED(hr)) {
            // The attempt may have changed the output type of pUp, so it is connected to its old
            // neighbour again or, at the end of the chain, given the container's output type.
            if (pDown)
                ConnectNodes(pUp, pDown);
            else if (m_Output.IsSet())
                pUp->SetOutputType(&m_Output.mt);
            return hr;
        }
    }

    m_fTestOnly = FALSE;
    // The index names the first listed node behind the one passed in. Here that is pDown, or the
    // count when the new node goes last.
    hr = RenegotiateFrom(dwPosition, pNode.get());
    if (FAILED(hr)) {
        if (pUp) {
            // Connects pUp directly to the old node at dwPosition again, leaving the new one out.
            RenegotiateFrom(dwPosition, pUp);
        } else if (pDown) {
            // The former first node gets the container's input type again and
            // the rest of the chain is connected behind it, as before the edit.
            pDown->ClearTypes();
            if (m_Input.IsSet()) pDown->SetInputType(&m_Input.mt);
            RenegotiateFrom(dwPosition + 1, pDown);
        }
        return hr;
    }

    // A DMO handed in by the caller may still hold data from earlier use, which must not enter
    // this chain.
    pNode->m_pDmo->Flush();
    auto it = m_Chain.begin();
    std::advance(it, dwPosition);
    // Splicing moves the element made earlier, so it neither allocates nor throws. From here the
    // chain owns the node, and both the unique_ptr and the guard must let go of it.
    m_Chain.splice(it, element);
    pNode.release();
    admitted.pNode = nullptr;
    // Published after the list has changed, because GetDmoCount reads the count without taking the
    // lock.
    m_cNodes.store(cNodes + 1, std::memory_order_release);
    m_fDirty = TRUE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::InsertDmoByClsid(DWORD dwPosition, REFCLSID clsid, LPCSTR pszName,
                                                           IMediaObject** ppDmo, DWORD dwInputStream,
                                                           DWORD dwOutputStream,
                                                           const DMO_MEDIA_TYPE* pmtPreferredInput,
                                                           const DMO_MEDIA_TYPE* pmtPreferredOutput) {
    return InsertByClsid(dwPosition, false, clsid, pszName, ppDmo, dwInputStream, dwOutputStream, pmtPreferredInput,
                         pmtPreferredOutput);
}

HRESULT CQvxDmoManager::CreateHostedDmo(REFCLSID clsid, IMediaObject** ppDmo) {
    *ppDmo = nullptr;
    HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, reinterpret_cast<void**>(ppDmo));
    if (FAILED(hr)) return hr;
    // Success with a null pointer becomes a failure, so callers can use the pointer whenever this
    // succeeds.
    return *ppDmo ? S_OK : E_NOINTERFACE;
}

HRESULT CQvxDmoManager::InsertByClsid(DWORD dwPosition, bool fAppend, REFCLSID clsid, LPCSTR pszName,
                                      IMediaObject** ppDmo, DWORD dwInputStream, DWORD dwOutputStream,
                                      const DMO_MEDIA_TYPE* pmtPreferredInput,
                                      const DMO_MEDIA_TYPE* pmtPreferredOutput) {
    // Made before the lock is taken: creating a DMO needs nothing of the chain.
    ComPtr<IMediaObject> pDmo;
    HRESULT hr = CreateHostedDmo(clsid, pDmo.Put());
    if (FAILED(hr)) return hr;
    {
        // The inner block ends the scope before pDmo goes: after a refusal its release may be the
        // last one and destroy the DMO, which then happens outside the scope.
        BusyScope busy(this, Activity::Edit);
        if (busy.Refused()) return E_UNEXPECTED;
        hr = InsertNode(dwPosition, fAppend, pDmo.Get(), pszName, dwInputStream, dwOutputStream, pmtPreferredInput,
                        pmtPreferredOutput);
    }
    // The caller receives this function's own reference, and only on success; otherwise *ppDmo is
    // left untouched.
    if (SUCCEEDED(hr) && ppDmo) *ppDmo = pDmo.Detach();
    return hr;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::RemoveDmo(DWORD dwPosition) {
    BusyScope busy(this, Activity::Edit);
    if (busy.Refused()) return E_UNEXPECTED;
    return RemoveNode(dwPosition);
}

// Expects the caller to hold the edit scope. The neighbours are joined across the gap while the
// node is still listed, so a refusal can reconnect it where it was.
HRESULT CQvxDmoManager::RemoveNode(DWORD dwPosition) {
    const DWORD cNodes = NodeCount();
    if (dwPosition >= cNodes) return E_INVALIDARG;
    // A single node has no neighbours to join. Handling it here also guarantees that pDown exists
    // below when position 0 is removed.
    if (cNodes == 1) return RemoveAllNodes();

    FreeResources();

    CDmoNode* pUp = nullptr;
    CDmoNode* pDown = nullptr;
    CDmoNode* pNode = nullptr;
    if (dwPosition > 0) GetNodeAt(dwPosition - 1, &pUp);
    if (dwPosition + 1 < cNodes) GetNodeAt(dwPosition + 1, &pDown);
    GetNodeAt(dwPosition, &pNode);
    m_fTestOnly = FALSE;

    if (m_Input.IsSet() && dwPosition == 0) {
        pDown->ClearTypes();
        HRESULT hr = pDown->SetInputType(&m_Input.mt);
        // pDown sits at index 1 when the first node goes, so the nodes still to be connected start
        // at 2.
        if (hr == S_OK) hr = RenegotiateFrom(dwPosition + 2, pDown);
        if (hr != S_OK) {
            // The removed node was never unlinked, so connecting it to index 1 onwards restores
            // the old chain.
            RenegotiateFrom(dwPosition + 1, pNode);
            return AsRefusal(hr);
        }
    } else if (pUp) {
        // Skips the node being removed: taking out index 1 of A, B, C connects A to index 2, which
        // is C. For the last node the index equals the count, with no node behind it.
        HRESULT hr = RenegotiateFrom(dwPosition + 1, pUp);
        if (FAILED(hr)) {
            RenegotiateFrom(dwPosition, pUp);
            return hr;
        }
    }

    auto it = m_Chain.begin();
    std::advance(it, dwPosition);
    m_Chain.erase(it);
    m_cNodes.store(cNodes - 1, std::memory_order_release);
    // Has to come before the delete: the node's reference keeps the DMO alive while DropMember
    // takes this container off its holders.
    DropMember(pNode);
    delete pNode;
    m_fDirty = TRUE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::RemoveAllDmos() {
    BusyScope busy(this, Activity::Edit);
    if (busy.Refused()) return E_UNEXPECTED;
    return RemoveAllNodes();
}

// Expects the caller to hold the edit scope. Nodes leave from the front, and the count is lowered
// before each one is dropped and deleted.
HRESULT CQvxDmoManager::RemoveAllNodes() {
    FreeResources();
    while (!m_Chain.empty()) {
        CDmoNode* pNode = m_Chain.front();
        m_Chain.pop_front();
        m_cNodes.store(DWORD(m_Chain.size()), std::memory_order_release);
        DropMember(pNode);
        delete pNode;
    }
    // With no DMO left to convert between them, two different types cannot both stand. The input
    // type is kept and the output type given up.
    if (m_Input.IsSet() && m_Output.IsSet() && !MediaTypesMatch(&m_Input.mt, &m_Output.mt)) ClearOutputType();
    m_fDirty = TRUE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::SetMinBufferSize(DWORD cbMinBuffer) {
    if (cbMinBuffer == 0) return E_INVALIDARG;
    BusyScope busy(this, Activity::Edit);
    if (busy.Refused()) return E_UNEXPECTED;
    m_cbMinBuffer = cbMinBuffer;
    // Resources made under the old minimum are not kept.
    FreeResources();
    m_fDirty = TRUE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetDmoInterface(DWORD dwPosition, REFIID riid, void** ppv) {
    BusyScope busy(this, Activity::Walk);
    // Checks only the depth, where the edits check Refused(). The query goes into the hosted DMO,
    // and any reference it returns belongs to the caller.
    if (busy.TooDeep()) return E_UNEXPECTED;
    CDmoNode* pNode = nullptr;
    if (FAILED(GetNodeAt(dwPosition, &pNode))) return E_INVALIDARG;
    return pNode->m_pDmo->QueryInterface(riid, ppv);
}

// The caller frees the returned copy with CoTaskMemFree. A node without a name gives S_OK and a
// null string, so success alone does not promise a name.
HRESULT STDMETHODCALLTYPE CQvxDmoManager::GetDmoName(DWORD dwPosition, LPSTR* ppszName) {
    ManagerLock lock(this);
    if (!ppszName) return E_POINTER;
    CDmoNode* pNode = nullptr;
    if (FAILED(GetNodeAt(dwPosition, &pNode))) return E_INVALIDARG;
    *ppszName = nullptr;
    if (pNode->m_pszName) {
        // Includes the terminator: "gain" takes 5 bytes.
        size_t cb = strlen(pNode->m_pszName) + 1;
        LPSTR psz = static_cast<LPSTR>(CoTaskMemAlloc(cb));
        if (!psz) return E_OUTOFMEMORY;
        memcpy(psz, pNode->m_pszName, cb);
        *ppszName = psz;
    }
    return S_OK;
}

// Takes no lock, so a concurrent edit can make the answer stale before the caller uses it as a
// position.
DWORD STDMETHODCALLTYPE CQvxDmoManager::GetDmoCount() { return NodeCount(); }
