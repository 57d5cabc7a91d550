// Test and host hooks into the windowing stand-in: act on controls the way
// a user would, and see and answer message boxes and help requests. Not
// part of the Windows API; product code must not use them.
#pragma once

#include "windef.h"

EXTERN_C_START

// Called for every MessageBoxA / MessageBoxW with the owner, the text and
// the caption as UTF-8 (the caption is null when the caller passed null)
// and the flags; the answer is what MessageBox returns. Without a handler a
// box is answered with its first button (IDOK for MB_OK).
typedef int(WINAPI* QvxMessageBoxHandler)(void* pContext, HWND hWndOwner, const char* pszText,
                                          const char* pszCaption, UINT uType);
void WINAPI QvxSetMessageBoxHandler(QvxMessageBoxHandler pfnHandler, void* pContext);

// Called for every WinHelpA / WinHelpW with the file as UTF-8 (null when the
// caller passed null); the answer is what WinHelp returns. Without a handler
// WinHelp returns TRUE.
typedef BOOL(WINAPI* QvxHelpHandler)(void* pContext, HWND hWndMain, const char* pszHelpFile, UINT uCommand,
                                     ULONG_PTR dwData);
void WINAPI QvxSetHelpHandler(QvxHelpHandler pfnHandler, void* pContext);

// A mouse click on a button: an enabled button of an automatic kind changes
// its check first (an automatic radio button checks itself and clears the
// other automatic radio buttons of its group), then the button sends
// WM_COMMAND with BN_CLICKED to its parent. FALSE for a window that is not
// an enabled button.
BOOL WINAPI QvxClickControl(HWND hWndButton);

// A click on item `index` of a list box: the item becomes the selection
// (LB_SETCURSEL) and, when the list box has LBS_NOTIFY, it sends
// WM_COMMAND with LBN_SELCHANGE to its parent. The double click sends
// LBN_DBLCLK after that. FALSE for a window that is not an enabled list box
// or an index that is out of range.
BOOL WINAPI QvxSelectListItem(HWND hWndList, int index);
BOOL WINAPI QvxDoubleClickListItem(HWND hWndList, int index);

// Windows that exist, and GDI objects (fonts, device contexts) created and
// not yet deleted or released: for leak checks.
LONG WINAPI QvxLiveWindowCount(void);
LONG WINAPI QvxLiveGdiObjectCount(void);

EXTERN_C_END
