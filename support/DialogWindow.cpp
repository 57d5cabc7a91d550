#include "support/DialogWindow.h"

#include "support/ComSupport.h"

namespace {

PVOID volatile g_pResourceInstance = nullptr;

// Marks, in the window's user data, a dialog that holds a module lock. The
// dialog procedure is this module's code and the window may outlive its
// object (a page released without Deactivate, perhaps on another thread,
// which could not destroy it), so the window itself keeps the module loaded
// from WM_INITDIALOG to its last message.
constexpr LONG_PTR kHoldsModuleLock = 0x51564C4B;

HINSTANCE ContainingModule() {
    static const char kAnchor = 0;   // any address inside this module
    HMODULE hModule = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&kAnchor), &hModule);
    return hModule;
}

}  // namespace

HINSTANCE QvxResourceInstance() {
    PVOID p = InterlockedCompareExchangePointer(&g_pResourceInstance, nullptr, nullptr);
    return p ? static_cast<HINSTANCE>(p) : ContainingModule();
}

void QvxSetResourceInstance(HINSTANCE hInstance) { InterlockedExchangePointer(&g_pResourceInstance, hInstance); }

CQvxDialogWindow::~CQvxDialogWindow() {
    if (m_hWndDialog && IsWindow(m_hWndDialog) &&
        GetWindowLongPtrW(m_hWndDialog, DWLP_USER) == reinterpret_cast<LONG_PTR>(this))
        SetWindowLongPtrW(m_hWndDialog, DWLP_USER, 0);
}

HWND CQvxDialogWindow::CreateDialogWindow(HINSTANCE hInstance, WORD idTemplate, HWND hWndParent) {
    // WM_INITDIALOG records the window; a dialog destroyed while it was
    // being made comes back as null.
    m_hWndDialog = nullptr;
    HWND hWnd = CreateDialogParamW(hInstance, MAKEINTRESOURCEW(idTemplate), hWndParent, &DialogProc,
                                   reinterpret_cast<LPARAM>(this));
    // A dialog that got this object and was then given up (the system ran
    // out of something) must not keep pointing at it.
    if (!hWnd && m_hWndDialog) DestroyDialogWindow();
    m_hWndDialog = hWnd;
    return m_hWndDialog;
}

void CQvxDialogWindow::DestroyDialogWindow() {
    HWND hWnd = m_hWndDialog;
    m_hWndDialog = nullptr;
    if (!hWnd || !IsWindow(hWnd)) return;
    // A window that could not be destroyed is at least let go of.
    if (!DestroyWindow(hWnd) && IsWindow(hWnd) &&
        GetWindowLongPtrW(hWnd, DWLP_USER) == reinterpret_cast<LONG_PTR>(this))
        SetWindowLongPtrW(hWnd, DWLP_USER, 0);
}

INT_PTR CALLBACK CQvxDialogWindow::DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto dispatch = [&]() -> INT_PTR {
        CQvxDialogWindow* pThis;
        if (uMsg == WM_INITDIALOG) {
            pThis = reinterpret_cast<CQvxDialogWindow*>(lParam);
            if (!pThis) return FALSE;
            SetWindowLongPtrW(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(pThis));
            pThis->m_hWndDialog = hWnd;
            if (GetWindowLongPtrW(hWnd, GWLP_USERDATA) != kHoldsModuleLock) {
                QvxModuleLock();
                SetWindowLongPtrW(hWnd, GWLP_USERDATA, kHoldsModuleLock);
            }
        } else {
            pThis = reinterpret_cast<CQvxDialogWindow*>(GetWindowLongPtrW(hWnd, DWLP_USER));
            if (!pThis) return FALSE;
        }
        pThis->HoldForMessage();
        const INT_PTR result = pThis->OnDialogMessage(uMsg, wParam, lParam);
        if (uMsg == WM_NCDESTROY) {
            // The window's last message: the object no longer has a dialog.
            SetWindowLongPtrW(hWnd, DWLP_USER, 0);
            if (pThis->m_hWndDialog == hWnd) pThis->m_hWndDialog = nullptr;
        }
        pThis->ReleaseAfterMessage();
        return result;
    };
    const INT_PTR result = dispatch();
    // The module lock goes last of all, when this code is done with the window.
    if (uMsg == WM_NCDESTROY && GetWindowLongPtrW(hWnd, GWLP_USERDATA) == kHoldsModuleLock) {
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
        QvxModuleUnlock();
    }
    return result;
}
