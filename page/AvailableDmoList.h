// The DMOs behind the chain editor's "Available DMOs" list box. Entry i
// belongs to item i of the list box: that list box does not sort, entries
// and items are only added together at the end and only removed all at once.
#pragma once

#include "support/sdk.h"

// One DMO of the chosen category.
struct AvailableDmoEntry {
    LPSTR pszName;   // owned: the registered name in the narrow character set
    CLSID clsid;
    AvailableDmoEntry* pNext;
};

class CAvailableDmoList {
public:
    CAvailableDmoList() = default;
    CAvailableDmoList(const CAvailableDmoList&) = delete;
    CAvailableDmoList& operator=(const CAvailableDmoList&) = delete;
    virtual ~CAvailableDmoList();

    // Frees every entry; empties the list box too when one is given.
    void Clear(HWND hWndList);
    // Appends an entry with the name converted to the narrow character set,
    // and adds that name as the last item of the list box when one is given.
    // Nothing is added when either cannot take it.
    HRESULT Add(LPCWSTR pszName, REFCLSID clsid, HWND hWndList);

    // The entry at a position, walking from the start; null past the end.
    const AvailableDmoEntry* At(DWORD dwIndex) const;
    DWORD Count() const { return m_cEntries; }

private:
    AvailableDmoEntry* m_pFirst = nullptr;
    AvailableDmoEntry* m_pLast = nullptr;
    DWORD m_cEntries = 0;
};
