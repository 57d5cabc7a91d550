/*
 * Keeps a linked list of DMO names and class identifiers in step with a list box. Add converts the
 * name, offers it to the box and links the entry at the tail only once the box has accepted it, so
 * At can turn an item index into its entry.
 */
#include "page/AvailableDmoList.h"

#include <new>

namespace {

// The narrow form of a UTF-16 name, always complete and terminated; a
// character without a narrow form becomes the code page's default character.
LPSTR NarrowCopy(LPCWSTR pszName) {
    static const WCHAR kEmpty[] = {0};
    if (!pszName) pszName = kEmpty;
    int cb = WideCharToMultiByte(CP_ACP, 0, pszName, -1, nullptr, 0, nullptr, nullptr);
    // With length -1 the count includes the terminator: "Gain" needs 5 bytes in a single-byte code
    // page. A failed count falls back to 1, enough for an empty string.
    if (cb <= 0) cb = 1;
    LPSTR psz = new (std::nothrow) char[cb];
    if (!psz) return nullptr;
    if (WideCharToMultiByte(CP_ACP, 0, pszName, -1, psz, cb, nullptr, nullptr) == 0) psz[0] = 0;
    psz[cb - 1] = 0;
    return psz;
}

}  // namespace

// Null leaves the window alone and frees only the entries.
CAvailableDmoList::~CAvailableDmoList() { Clear(nullptr); }

void CAvailableDmoList::Clear(HWND hWndList) {
    AvailableDmoEntry* p = m_pFirst;
    while (p) {
        AvailableDmoEntry* pNext = p->pNext;
        delete[] p->pszName;
        delete p;
        p = pNext;
    }
    m_pFirst = m_pLast = nullptr;
    m_cEntries = 0;
    if (hWndList) SendMessageA(hWndList, LB_RESETCONTENT, 0, 0);
}

HRESULT CAvailableDmoList::Add(LPCWSTR pszName, REFCLSID clsid, HWND hWndList) {
    LPSTR psz = NarrowCopy(pszName);
    if (!psz) return E_OUTOFMEMORY;
    AvailableDmoEntry* pEntry = new (std::nothrow) AvailableDmoEntry{psz, clsid, nullptr};
    if (!pEntry) {
        delete[] psz;
        return E_OUTOFMEMORY;
    }
    if (hWndList) {
        const LRESULT item = SendMessageA(hWndList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(psz));
        if (item == LB_ERR || item == LB_ERRSPACE) {
            // An entry without its item would shift every later entry.
            delete[] psz;
            delete pEntry;
            return E_OUTOFMEMORY;
        }
    }
    if (m_pLast)
        m_pLast->pNext = pEntry;
    else
        m_pFirst = pEntry;
    // Nothing can fail from here on, so no rollback is needed after linking.
    m_pLast = pEntry;
    ++m_cEntries;
    return S_OK;
}

const AvailableDmoEntry* CAvailableDmoList::At(DWORD dwIndex) const {
    const AvailableDmoEntry* p = m_pFirst;
    for (DWORD i = 0; p && i < dwIndex; ++i) p = p->pNext;
    return p;
}
