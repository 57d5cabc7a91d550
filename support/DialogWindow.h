// Dialog-window plumbing shared by the module's pages: the module whose
// resources dialogs and strings come from, and a base class that ties a
// modeless dialog to the object handling its messages.
#pragma once

#include "support/sdk.h"

// The module whose resources the support classes load. By default it is the
// module that contains this code (the DLL, or the program that links the
// code statically); a host may point it at another module, null restores
// the default.
HINSTANCE QvxResourceInstance();
void QvxSetResourceInstance(HINSTANCE hInstance);

// A modeless dialog run by an object. The object is handed to the dialog
// with WM_INITDIALOG and kept in its DWLP_USER slot; messages that come
// before that, or after the window has gone, get the dialog defaults.
class CQvxDialogWindow {
public:
    CQvxDialogWindow() = default;
    CQvxDialogWindow(const CQvxDialogWindow&) = delete;
    CQvxDialogWindow& operator=(const CQvxDialogWindow&) = delete;
    // A window that still exists is let go of, not destroyed: it sends
    // nothing to this object afterwards.
    virtual ~CQvxDialogWindow();

    // The dialog window, null when there is none.
    HWND DialogWindow() const { return m_hWndDialog; }
    // Creates the dialog from template idTemplate as a modeless child of
    // hWndParent. Returns the window, or null when it could not be made.
    HWND CreateDialogWindow(HINSTANCE hInstance, WORD idTemplate, HWND hWndParent);
    // Destroys the dialog if it still is a window, and forgets it.
    void DestroyDialogWindow();

protected:
    // One message of the dialog; the result is the dialog procedure's.
    virtual INT_PTR OnDialogMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) = 0;
    // Called around each message the object handles: a counted object takes
    // a reference, so that a release on another thread cannot free it under
    // a running handler. The object may be gone after ReleaseAfterMessage.
    virtual void HoldForMessage() {}
    virtual void ReleaseAfterMessage() {}

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    HWND m_hWndDialog = nullptr;
};
