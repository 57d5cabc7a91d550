// Shared state of the windowing stand-in: the window table, message
// dispatch, and the font metric that dialogs use for their units.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "windows.h"

namespace qvx {
namespace win {

enum class Kind { Generic, Dialog, Button, Static, ListBox, Edit };

struct Window {
    HWND handle = nullptr;
    Kind kind = Kind::Generic;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;
    HWND parent = nullptr;
    std::vector<HWND> children;   // creation order: z-order and tab order
    std::u16string text;
    RECT rect{};                  // in the parent's client coordinates
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    HFONT font = nullptr;
    DWORD threadId = 0;
    bool destroying = false;

    // Dialogs.
    DLGPROC dlgProc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    HFONT ownedFont = nullptr;    // the template's font, deleted with the dialog
    int baseUnitX = 0;
    int baseUnitY = 0;

    // Buttons.
    UINT check = BST_UNCHECKED;

    // List boxes.
    std::vector<std::u16string> items;
    std::vector<LONG_PTR> itemData;
    int curSel = -1;
};

// Guards the window table. Never held while a window procedure, dialog
// procedure or host hook runs.
std::recursive_mutex& Lock();
// The window with that handle, or null; the lock must be held.
Window* Find(HWND hWnd);

// Creates a window of a predefined kind. Returns null, with the last error
// set, when the parent is required and missing.
HWND Create(Kind kind, DWORD exStyle, const std::u16string& text, DWORD style, int x, int y, int cx, int cy,
            HWND parent, LONG_PTR id, HINSTANCE instance);
// The kind named by a class name (case-insensitive), or false.
bool KindOfClass(const std::u16string& className, Kind* kind);

// Runs the window's procedure. ansi says whether string parameters are
// UTF-8 (the "A" functions) or UTF-16.
LRESULT Send(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi);
// The default processing shared by every kind.
LRESULT DefaultProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi);
// Dialog windows: calls the dialog procedure, then the dialog defaults.
LRESULT DialogProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi);

// Children of hParent in order; empty when it is not a window.
std::vector<HWND> ChildrenOf(HWND hParent);
// The siblings in hWnd's group (hWnd included), in order: from the nearest
// window at or before it with WS_GROUP up to the next one with WS_GROUP.
std::vector<HWND> GroupOf(HWND hWnd);
DWORD StyleOf(HWND hWnd);

}  // namespace win

namespace gdi {

struct Metric {
    LONG height;
    LONG ascent;
    LONG descent;
    LONG internalLeading;
    LONG externalLeading;
    LONG base;   // base width of the fixed metric (wingdi.h)
};

// The metric of a font described by lf (see wingdi.h).
Metric MetricOf(const LOGFONTW& lf);
LONG Advance(const Metric& m, WCHAR c);
// The font behind a font handle (stock fonts included); false otherwise.
bool FontOf(HGDIOBJ hFont, LOGFONTW* lf);
// Dialog base units of a font: average width of the 52 letters, rounded,
// and the character height.
void BaseUnitsOf(const LOGFONTW& lf, int* x, int* y);

}  // namespace gdi
}  // namespace qvx
