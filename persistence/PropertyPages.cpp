// ISpecifyPropertyPages on the container: its own chain editor page first,
// then the pages the hosted DMOs name, in chain order, 16 pages at most.
#include "module/ContainerDMO.h"

#include "support/ComPtr.h"

#include <cstring>

namespace {
constexpr ULONG kMaxPages = 16;
}

HRESULT STDMETHODCALLTYPE CQvxContainerDMO::GetPages(CAUUID* pPages) {
    if (!pPages) return E_POINTER;
    BusyScope busy(this, Activity::Walk);
    if (busy.TooDeep()) return E_UNEXPECTED;
    GUID aPages[kMaxPages];
    ULONG cPages = 0;
    aPages[cPages++] = CLSID_QvxContainerDMOprop;
    for (CDmoNode* pNode : m_Chain) {
        ComPtr<ISpecifyPropertyPages> pSpecify;
        if (FAILED(pNode->m_pDmo->QueryInterface(IID_ISpecifyPropertyPages, pSpecify.PutVoid())) || !pSpecify)
            continue;
        CAUUID dmoPages = {0, nullptr};
        if (FAILED(pSpecify->GetPages(&dmoPages))) continue;
        TaskMem<GUID> owned(dmoPages.pElems);
        if (dmoPages.cElems > kMaxPages - cPages) break;   // this DMO's pages and all later ones are left out
        if (dmoPages.cElems == 0 || !dmoPages.pElems) continue;   // names no page
        memcpy(aPages + cPages, dmoPages.pElems, sizeof(GUID) * dmoPages.cElems);
        cPages += dmoPages.cElems;
    }
    pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * cPages));
    if (!pPages->pElems) {
        // A count with no array would invite a read through null.
        pPages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    memcpy(pPages->pElems, aPages, sizeof(GUID) * cPages);
    pPages->cElems = cPages;
    return S_OK;
}
