// The chain editor dialog: the container's chain on the left, the DMOs of
// one registry category on the right, and four buttons that edit the chain
// through IQvxDmoManager. The editor keeps no copy of the chain; the chain
// list is rebuilt from the container after every successful edit.
#include "page/ContainerDMOprop.h"

#include "resources/resource.h"

namespace {

// Ties a button to the registry category it lists. OnCommand searches the table, so a further
// category needs a row here and a control in the dialog.
struct CategoryButton {
    int idButton;
    const GUID* pCategory;
};

const CategoryButton kCategoryButtons[] = {
    {IDC_AUDIO_EFFECT, &DMOCATEGORY_AUDIO_EFFECT},
    {IDC_AUDIO_DECODER, &DMOCATEGORY_AUDIO_DECODER},
    {IDC_AUDIO_ENCODER, &DMOCATEGORY_AUDIO_ENCODER},
    {IDC_AUDIO_CAPTURE_EFFECT, &DMOCATEGORY_AUDIO_CAPTURE_EFFECT},
    {IDC_VIDEO_EFFECT, &DMOCATEGORY_VIDEO_EFFECT},
    {IDC_VIDEO_DECODER, &DMOCATEGORY_VIDEO_DECODER},
    {IDC_VIDEO_ENCODER, &DMOCATEGORY_VIDEO_ENCODER},
};

const char kUnknownObject[] = "<unknown object>";
const char kAppendRefused[] = "Can NOT append DMO, its mediatype may be in-compatitle with up/down stream !!!";
const char kInsertRefused[] = "Can NOT insert DMO, its mediatype may be in-compatitle with up/down stream !!!";
const char kRemoveRefused[] = "Can NOT remove this DMO, its up/down stream neighbors may not like each other !!!";
const char kRemoveAllRefused[] = "Can NOT remove all DMOs, not expected !!!";

}  // namespace

INT_PTR CQvxContainerDMOprop::OnInitDialog() {
    FillCascadedList();
    // The checked button and the category filled next must name the same one, since neither is
    // derived from the other.
    CheckDlgButton(DialogWindow(), IDC_AUDIO_EFFECT, BST_CHECKED);
    FillAvailableList(DMOCATEGORY_AUDIO_EFFECT);
    return 1;
}

INT_PTR CQvxContainerDMOprop::OnCommand(UINT uMsg, WPARAM wParam, LPARAM /*lParam*/) {
    // Button clicks only: list-box notifications carry other codes.
    if (uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return 1;
    const int id = LOWORD(wParam);
    switch (id) {
    case IDC_APPEND:
        OnAppend();
        break;
    case IDC_REMOVE_ALL:
        OnRemoveAll();
        break;
    case IDC_INSERT:
        OnInsert();
        break;
    case IDC_REMOVE:
        OnRemove();
        break;
    default:
        for (const CategoryButton& c : kCategoryButtons) {
            if (c.idButton == id) {
                FillAvailableList(*c.pCategory);
                break;
            }
        }
        break;
    }
    return 1;
}

// LB_GETCURSEL gives LB_ERR, which is -1, when nothing is selected. Callers must test for a
// negative value before casting to DWORD, where -1 would become 4294967295.
LRESULT CQvxContainerDMOprop::CurrentSelection(int idList) {
    return SendMessageA(GetDlgItem(DialogWindow(), idList), LB_GETCURSEL, 0, 0);
}

void CQvxContainerDMOprop::ReportRefusal(LPCSTR pszText) { MessageBoxA(DialogWindow(), pszText, "", MB_OK); }

void CQvxContainerDMOprop::OnAppend() {
    const LRESULT available = CurrentSelection(IDC_AVAILABLE_DMOS);
    if (!m_pManager || available < 0) return;
    const AvailableDmoEntry* pEntry = m_AvailableDmos.At(static_cast<DWORD>(available));
    if (!pEntry) return;
    // The null after the name declines the created object, as the editor only needs the chain
    // changed. Streams are 0 and 0, and no preferred media types are given.
    if (SUCCEEDED(m_pManager->AppendDmoByClsid(pEntry->clsid, pEntry->pszName, nullptr, 0, 0, nullptr, nullptr)))
        FillCascadedList();
    else
        ReportRefusal(kAppendRefused);
}

void CQvxContainerDMOprop::OnInsert() {
    const LRESULT available = CurrentSelection(IDC_AVAILABLE_DMOS);
    // The item index in the chain list is used directly as the chain position. That holds because
    // FillCascadedList adds one item per position, in order; a sorted list box would break it here
    // and in OnRemove.
    const LRESULT position = CurrentSelection(IDC_CASCADED_DMOS);
    if (!m_pManager || available < 0 || position < 0) return;
    const AvailableDmoEntry* pEntry = m_AvailableDmos.At(static_cast<DWORD>(available));
    if (!pEntry) return;
    if (SUCCEEDED(m_pManager->InsertDmoByClsid(static_cast<DWORD>(position), pEntry->clsid, pEntry->pszName, nullptr,
                                               0, 0, nullptr, nullptr)))
        FillCascadedList();
    else
        ReportRefusal(kInsertRefused);
}

void CQvxContainerDMOprop::OnRemove() {
    const LRESULT position = CurrentSelection(IDC_CASCADED_DMOS);
    if (!m_pManager || position < 0) return;
    if (SUCCEEDED(m_pManager->RemoveDmo(static_cast<DWORD>(position))))
        FillCascadedList();
    else
        ReportRefusal(kRemoveRefused);
}

void CQvxContainerDMOprop::OnRemoveAll() {
    if (!m_pManager) return;
    if (SUCCEEDED(m_pManager->RemoveAllDmos()))
        FillCascadedList();
    else
        ReportRefusal(kRemoveAllRefused);
}

void CQvxContainerDMOprop::FillAvailableList(REFGUID guidCategory) {
    HWND hWndList = GetDlgItem(DialogWindow(), IDC_AVAILABLE_DMOS);
    // Clearing comes before the enumeration, so when that fails the list is empty and does not
    // still show the previous category's DMOs.
    m_AvailableDmos.Clear(hWndList);
    IEnumDMO* pEnum = nullptr;
    // Zero type counts with null type arrays mean no filtering by media type: the category alone
    // selects.
    if (FAILED(DMOEnum(guidCategory, 0, 0, nullptr, 0, nullptr, &pEnum)) || !pEnum) return;
    pEnum->Reset();
    for (;;) {
        CLSID clsid;
        WCHAR* pszName = nullptr;
        // One DMO is asked for at a time, so S_FALSE means none was left. Testing with SUCCEEDED
        // would take that for another entry and never end.
        if (pEnum->Next(1, &clsid, &pszName, nullptr) != S_OK) {
            CoTaskMemFree(pszName);
            break;
        }
        // Add makes its own narrow copy, so the enumerator's string can be freed straight after. A
        // DMO that cannot be added is missing from both the list and the box, which keeps the
        // later indices aligned.
        m_AvailableDmos.Add(pszName, clsid, hWndList);
        CoTaskMemFree(pszName);
    }
    pEnum->Release();
}

void CQvxContainerDMOprop::FillCascadedList() {
    HWND hWndList = GetDlgItem(DialogWindow(), IDC_CASCADED_DMOS);
    // Without a manager the list box is left untouched.
    if (!m_pManager) return;
    SendMessageA(hWndList, LB_RESETCONTENT, 0, 0);
    // The end is found by asking, not by GetDmoCount: in a chain of two, positions 0 and 1 give
    // names and the call for 2 ends the loop.
    for (DWORD dwPosition = 0;; ++dwPosition) {
        LPSTR pszName = nullptr;
        if (m_pManager->GetDmoName(dwPosition, &pszName) != S_OK) {
            CoTaskMemFree(pszName);
            break;
        }
        // A DMO without a name still gets an item. Skipping it would shift every later item
        // against its chain position, and Insert or Remove would then act on the wrong DMO.
        SendMessageA(hWndList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(pszName ? pszName : kUnknownObject));
        // The list box holds its own copy of the text by now; CoTaskMemFree accepts null, so the
        // unnamed case needs no test.
        CoTaskMemFree(pszName);
    }
}
