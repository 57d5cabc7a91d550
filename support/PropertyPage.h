// The part of a property page that does not depend on what it edits: the
// page site, the page size, title and help strings from the string table, a
// dialog from a template, and the IPropertyPage operations on them. A page
// adds its IUnknown, SetObjects and the handlers of its dialog.
#pragma once

#include "support/DialogWindow.h"

class CQvxPropertyPage : public IPropertyPage, protected CQvxDialogWindow {
public:
    CQvxPropertyPage(WORD idDialog, UINT idTitle, UINT idHelpFile, UINT idDocString, DWORD dwHelpContext);
    ~CQvxPropertyPage() override;

    // IPropertyPage, but SetObjects.
    HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite* pPageSite) override;
    HRESULT STDMETHODCALLTYPE Activate(HWND hWndParent, LPCRECT pRect, BOOL bModal) override;
    HRESULT STDMETHODCALLTYPE Deactivate() override;
    HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO* pPageInfo) override;
    HRESULT STDMETHODCALLTYPE Show(UINT nCmdShow) override;
    HRESULT STDMETHODCALLTYPE Move(LPCRECT pRect) override;
    HRESULT STDMETHODCALLTYPE IsPageDirty() override;
    HRESULT STDMETHODCALLTYPE Apply() override;
    HRESULT STDMETHODCALLTYPE Help(LPCOLESTR pszHelpDir) override;
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* pMsg) override;

    // The size in pixels of template idDialog of hInstance, turned from
    // dialog units with the template's font the way a dialog box does it.
    // E_UNEXPECTED when the template cannot be found or read.
    static HRESULT DialogTemplateSize(HINSTANCE hInstance, WORD idDialog, SIZE* pSize);

protected:
    // WM_INITDIALOG and WM_COMMAND of the dialog; the results go to the
    // dialog manager.
    virtual INT_PTR OnInitDialog() = 0;
    virtual INT_PTR OnCommand(UINT uMsg, WPARAM wParam, LPARAM lParam) = 0;

    // Teardown: lets go of the page site.
    void ReleasePageSite();

    SIZE PageSize() const { return m_PageSize; }

private:
    INT_PTR OnDialogMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    // The page's own reference across each message of its dialog.
    void HoldForMessage() override { AddRef(); }
    void ReleaseAfterMessage() override { Release(); }
    // A 260-unit task-memory block holding string-table entry id (empty when
    // there is none); null when the block cannot be allocated.
    static LPOLESTR LoadTaskString(UINT id);

    IPropertyPageSite* m_pPageSite;
    SIZE m_PageSize;
    const WORD m_idDialog;
    const UINT m_dwTitleID;
    const UINT m_dwHelpFileID;
    const UINT m_dwDocStringID;
    const DWORD m_dwHelpContext;
    BOOL m_bDirty;
};
