// Windows, their properties and messages, and the predefined controls.
//
// A window is a record in a process-wide table, keyed by a handle that is
// never reused. SendMessage looks the window up and runs the procedure of
// its kind on the calling thread; the table lock is never held while a
// procedure, a dialog procedure or a host hook runs, so procedures may
// create, send to and destroy windows freely.
#include <string.h>

#include <memory>
#include <unordered_map>

#include "nomemory.h"
#include "qvx_window_hooks.h"
#include "text.h"
#include "window_internal.h"

namespace qvx {
namespace win {

namespace {

// The state behind every window function in this namespace. The list box procedure and the public
// functions call one another with the lock already taken, so the mutex is recursive; a plain one
// would deadlock as soon as ListBoxProc handed a message to DefaultProc.
struct Table {
    std::recursive_mutex lock;
    // Owns the records. Each sits behind a unique_ptr, so a Window* stays valid when the map
    // rehashes and dies when DestroyWindow erases its entry.
    std::unordered_map<uintptr_t, std::unique_ptr<Window>> windows;
    // Counts the windows made so far. It is raised by Create and never lowered, which is what
    // keeps a stale handle from matching a later window.
    uintptr_t next = 0;
    // Kept as a handle, not a pointer; DestroyWindow clears it when the focused window is in the
    // tree being destroyed.
    HWND focus = nullptr;
};

Table& TheTable() {
    static Table* table = new Table;   // never destroyed: windows may outlive static destructors
    return *table;
}

// Create adds 16 per window to this base, so the first handle is 0x10010 and the second 0x10020.
constexpr uintptr_t kHandleBase = 0x10000;

// Turns a message's text argument into an owned UTF-16 string, so nothing keeps pointing at the
// sender's buffer. A null lParam gives an empty string, which is how WM_SETTEXT with null clears
// the text. Otherwise the text must be terminated, as its length is found by scanning.
std::u16string TextArg(LPARAM lParam, bool ansi) {
    if (!lParam) return std::u16string();
    if (ansi) return Utf8ToUtf16(reinterpret_cast<const char*>(lParam));
    const WCHAR* p = reinterpret_cast<const WCHAR*>(lParam);
    size_t n = 0;
    while (p[n]) ++n;
    return std::u16string(p, n);
}

// The length of the longest prefix of s that fits in cb bytes without
// cutting a UTF-8 sequence.
size_t Utf8Prefix(const std::string& s, size_t cb) {
    // Past this test cb is below s.size(), so s[n] in the loop is a real byte: the first one left
    // out. While that byte is a continuation byte, the cut would fall inside a character and moves
    // back. For the bytes 61 C3 A9 and cb 2, s[2] is A9, so n drops to 1; s[1] is C3, a lead byte,
    // and the result is 1.
    if (s.size() <= cb) return s.size();
    size_t n = cb;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// WM_GETTEXT-style copy: at most cchMax - 1 units and a terminator.
LRESULT CopyTextOut(const std::u16string& text, WPARAM cchMax, LPARAM lParam, bool ansi) {
    // Rejecting a zero cchMax here matters because cchMax - 1 is unsigned below and would wrap to
    // a huge limit.
    if (!lParam || cchMax == 0) return 0;
    if (ansi) {
        // In the narrow case cchMax counts UTF-8 bytes, so the text is converted first and cut
        // afterwards. With cchMax 4, "hello" is stored as "hel" plus the terminator and 3 is
        // returned.
        const std::string narrow = Utf16ToUtf8(text.data(), text.size());
        const size_t n = Utf8Prefix(narrow, cchMax - 1);
        char* out = reinterpret_cast<char*>(lParam);
        memcpy(out, narrow.data(), n);
        out[n] = 0;
        return static_cast<LRESULT>(n);
    }
    const size_t n = text.size() < cchMax - 1 ? text.size() : cchMax - 1;
    WCHAR* out = reinterpret_cast<WCHAR*>(lParam);
    for (size_t i = 0; i < n; ++i) out[i] = text[i];
    out[n] = 0;
    return static_cast<LRESULT>(n);
}

// A whole string with its terminator, for LB_GETTEXT (the caller sized the
// buffer with LB_GETTEXTLEN).
LRESULT CopyWholeText(const std::u16string& text, LPARAM lParam, bool ansi) {
    if (!lParam) return LB_ERR;
    if (ansi) {
        const std::string narrow = Utf16ToUtf8(text.data(), text.size());
        // The extra byte copies the terminator that c_str guarantees. No limit is applied here, so
        // the buffer must hold the length LB_GETTEXTLEN gives for the same character form, plus
        // one.
        memcpy(reinterpret_cast<char*>(lParam), narrow.c_str(), narrow.size() + 1);
        return static_cast<LRESULT>(narrow.size());
    }
    WCHAR* out = reinterpret_cast<WCHAR*>(lParam);
    for (size_t i = 0; i < text.size(); ++i) out[i] = text[i];
    out[text.size()] = 0;
    return static_cast<LRESULT>(text.size());
}

// The length in the units the caller will receive: UTF-8 bytes for the narrow form, UTF-16 units
// for the wide one. A single U+00E9 therefore counts as 2 in the narrow form and 1 in the wide
// one, and the narrow count needs a full conversion.
LRESULT TextLength(const std::u16string& text, bool ansi) {
    if (ansi) return static_cast<LRESULT>(Utf16ToUtf8(text.data(), text.size()).size());
    return static_cast<LRESULT>(text.size());
}

// The button types that carry a check state. For the others BM_SETCHECK is ignored and BM_GETCHECK
// reports BST_UNCHECKED.
bool IsCheckable(DWORD type) {
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON ||
           type == BS_3STATE || type == BS_AUTO3STATE;
}

bool IsRadio(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }

// Visible itself and through every ancestor.
bool VisibleLocked(Window* w) {
    // One hidden window on the way up decides the answer, so hiding a dialog hides its controls
    // without touching their own WS_VISIBLE bits. The caller holds the lock, since the walk uses
    // raw pointers.
    while (w) {
        if (!(w->style & WS_VISIBLE)) return false;
        w = w->parent ? Find(w->parent) : nullptr;
    }
    return true;
}

// The siblings of w that belong to its group: from the nearest control at
// or before it that has WS_GROUP (or the first child) up to the next
// control with WS_GROUP.
std::vector<HWND> GroupLocked(Window* w) {
    std::vector<HWND> group;
    // A window without a living parent has no siblings to look at and forms a group by itself.
    Window* parent = w->parent ? Find(w->parent) : nullptr;
    if (!parent) {
        group.push_back(w->handle);
        return group;
    }
    const std::vector<HWND>& all = parent->children;
    size_t self = 0;
    while (self < all.size() && all[self] != w->handle) ++self;
    size_t first = self;
    // Walks back until a control with WS_GROUP or the first child is reached. For children A, B,
    // C, D with WS_GROUP on A and D, starting at C stops at A, and the loop below then gathers A,
    // B and C.
    while (first > 0) {
        Window* c = Find(all[first]);
        if (c && (c->style & WS_GROUP)) break;
        --first;
    }
    for (size_t i = first; i < all.size(); ++i) {
        Window* c = Find(all[i]);
        if (!c) continue;
        // The test skips the first entry because that one normally carries WS_GROUP itself;
        // without i > first the group would end before it began.
        if (i > first && (c->style & WS_GROUP)) break;
        group.push_back(all[i]);
    }
    return group;
}

// A user's click on a button; checkVisible for clicks that need the button
// on screen (the host hook), not for BM_CLICK.
BOOL ClickButton(HWND hWnd, bool checkVisible) {
    // The parent and id are copied out under the lock so that the notification can be sent after
    // it is released. The parent's handler may then destroy the button without pulling a record
    // from under this function.
    HWND parent;
    LONG_PTR id;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hWnd);
        if (!w || w->kind != Kind::Button || (w->style & WS_DISABLED)) return FALSE;
        if (checkVisible && !VisibleLocked(w)) return FALSE;
        const DWORD type = w->style & BS_TYPEMASK;
        // Only the automatic types change their check here. The plain check box, radio button and
        // three-state types just notify the parent, which sets the state with BM_SETCHECK if it
        // wants to.
        if (type == BS_AUTORADIOBUTTON) {
            // Clears the other automatic radio buttons of the group before checking this one, so
            // the group ends with one of them checked. Controls of other types within the group
            // keep their state.
            for (HWND h : GroupLocked(w)) {
                Window* c = Find(h);
                if (c && c != w && c->kind == Kind::Button && (c->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                    c->check = BST_UNCHECKED;
            }
            w->check = BST_CHECKED;
        } else if (type == BS_AUTOCHECKBOX) {
            w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        } else if (type == BS_AUTO3STATE) {
            // Steps through unchecked, checked and indeterminate, that is 0, 1, 2, and back to 0.
            w->check = (w->check + 1) % 3;
        }
        parent = w->parent;
        id = w->id;
    }
    // A button without a parent has nobody to notify, yet the click still counts as done. The low
    // word of wParam carries the control id cut to 16 bits, and the high word carries the
    // notification code.
    if (parent)
        Send(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(hWnd), false);
    return TRUE;
}

LRESULT ButtonProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi) {
    switch (msg) {
    // These messages share one lookup because each needs the record and its type under the lock.
    // BM_CLICK is kept apart, as it notifies the parent and must not do so with this guard held.
    case BM_GETCHECK:
    case BM_SETCHECK:
    case BM_GETSTATE:
    case WM_GETDLGCODE: {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hWnd);
        if (!w) return 0;
        const DWORD type = w->style & BS_TYPEMASK;
        if (msg == BM_GETCHECK) return IsCheckable(type) ? w->check : BST_UNCHECKED;
        if (msg == BM_SETCHECK) {
            if (IsCheckable(type)) {
                // Values above what the type can show are clamped, not refused: a wParam of 5
                // leaves a two-state button checked (1) and a three-state button indeterminate
                // (2).
                const UINT max = (type == BS_3STATE || type == BS_AUTO3STATE) ? BST_INDETERMINATE : BST_CHECKED;
                w->check = wParam > max ? max : static_cast<UINT>(wParam);
            }
            return 0;
        }
        // Combines the check value in the low bits with the focus flag, which is worked out from
        // the table's focus handle and not stored in the window.
        if (msg == BM_GETSTATE) return (IsCheckable(type) ? w->check : 0) | (TheTable().focus == hWnd ? BST_FOCUS : 0);
        // The dialog code tells a dialog how to treat the button. Default and ordinary push
        // buttons are told apart by their current style, so a style change shows in the next
        // answer.
        if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        if (IsRadio(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
        return DLGC_BUTTON;
    }
    case BM_CLICK:
        ClickButton(hWnd, false);
        return 0;
    default:
        return DefaultProc(hWnd, msg, wParam, lParam, ansi);
    }
}

// The list box keeps its strings in items and the callers' values in itemData, two vectors that
// must stay the same length and order. One guard covers the lookup and the whole change, so count
// and index hold throughout the switch.
LRESULT ListBoxProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w) return 0;
    const int count = static_cast<int>(w->items.size());
    // The narrowing to int brings a wParam of -1 back as -1, which several messages below use as a
    // special value.
    const int index = static_cast<int>(wParam);
    switch (msg) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
        std::u16string text = TextArg(lParam, ansi);
        int at = count;
        if (msg == LB_INSERTSTRING) {
            // An insertion may go from 0 up to count, where count appends. An index of -1 also
            // appends, because at already holds count.
            if (index > count || index < -1) return LB_ERR;
            if (index != -1) at = index;
        } else if (w->style & LBS_SORT) {
            // Finds the first item that sorts after the text, ignoring case. Equal items are
            // passed over, so a new duplicate lands behind the existing ones: adding "a" to "A",
            // "b" gives position 1. LB_INSERTSTRING does not come here and can break the order on
            // purpose.
            at = 0;
            while (at < count && CompareNoCase(w->items[at], text) <= 0) ++at;
        }
        // Room in both first, so that running out leaves them in step.
        w->items.reserve(w->items.size() + 1);
        w->itemData.reserve(w->itemData.size() + 1);
        // The text was built before either vector was touched, and the room is reserved, so
        // neither insertion needs to reallocate.
        w->items.insert(w->items.begin() + at, std::move(text));
        w->itemData.insert(w->itemData.begin() + at, 0);
        // Keeps the selection on the same item when one is inserted at or before it: with item 2
        // selected, an insertion at 1 makes it 3. No selection is -1, which is below any position
        // and stays as it is.
        if (w->curSel >= at) ++w->curSel;
        return at;
    }
    case LB_DELETESTRING:
        if (index < 0 || index >= count) return LB_ERR;
        w->items.erase(w->items.begin() + index);
        w->itemData.erase(w->itemData.begin() + index);
        // Deleting the selected item clears the selection; deleting one before it moves the index
        // down with its item. With item 3 selected, deleting item 1 leaves 2 selected.
        if (w->curSel == index)
            w->curSel = -1;
        else if (w->curSel > index)
            --w->curSel;
        return count - 1;
    case LB_RESETCONTENT:
        w->items.clear();
        w->itemData.clear();
        w->curSel = -1;
        return 0;
    case LB_SETCURSEL:
        if (w->style & LBS_NOSEL) return LB_ERR;
        // Clearing the selection returns LB_ERR although it succeeds, as the Windows list box
        // does, so a caller cannot read that result as a failure.
        if (index == -1) {
            w->curSel = -1;
            return LB_ERR;
        }
        if (index < 0 || index >= count) return LB_ERR;
        w->curSel = index;
        return index;
    case LB_GETCURSEL:
        return w->curSel < 0 ? LB_ERR : w->curSel;
    case LB_GETSEL:
        if (index < 0 || index >= count) return LB_ERR;
        // Selection is a single index, so at most one item answers 1.
        return index == w->curSel ? 1 : 0;
    case LB_GETCOUNT:
        return count;
    case LB_GETTEXT:
        if (index < 0 || index >= count) return LB_ERR;
        return CopyWholeText(w->items[index], lParam, ansi);
    case LB_GETTEXTLEN:
        if (index < 0 || index >= count) return LB_ERR;
        return TextLength(w->items[index], ansi);
    case LB_GETITEMDATA:
        // The range check comes before the read because itemData is indexed without one of its
        // own. An item whose value was not set gives the 0 stored when it was added.
        if (index < 0 || index >= count) return LB_ERR;
        return w->itemData[index];
    case LB_SETITEMDATA:
        if (index < 0 || index >= count) return LB_ERR;
        w->itemData[index] = lParam;
        return 0;
    // No scroll position is kept, so the first item counts as the top one.
    case LB_GETTOPINDEX:
        return 0;
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT: {
        const std::u16string text = TextArg(lParam, ansi);
        // The search starts after wParam and wraps; -1 starts at the top.
        const int start = (index < 0 || index >= count) ? 0 : index + 1;
        // Visits each item once. With 3 items and wParam 1 the order is 2, 0, 1, so the item the
        // search started from is tried last. With wParam 2, start is 3 and the remainder brings it
        // back to 0. An empty list skips the loop and with it the division by count.
        for (int k = 0; k < count; ++k) {
            const int i = (start + k) % count;
            const std::u16string& item = w->items[i];
            // LB_FINDSTRING accepts an item that begins with the text, LB_FINDSTRINGEXACT needs
            // the whole item; both ignore case. The size test keeps a shorter item from being
            // compared as a prefix, and an empty text is a prefix of the first item tried.
            const bool hit = msg == LB_FINDSTRINGEXACT
                                 ? CompareNoCase(item, text) == 0
                                 : item.size() >= text.size() && CompareNoCase(item.substr(0, text.size()), text) == 0;
            if (hit) return i;
        }
        return LB_ERR;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    default:
        return DefaultProc(hWnd, msg, wParam, lParam, ansi);
    }
} catch (const std::bad_alloc&) {
    return LB_ERRSPACE;   // every message that stores text stores it here
}

LRESULT StaticProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi) {
    if (msg == WM_GETDLGCODE) return DLGC_STATIC;
    return DefaultProc(hWnd, msg, wParam, lParam, ansi);
}

LRESULT EditProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi) {
    if (msg == WM_GETDLGCODE) return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    return DefaultProc(hWnd, msg, wParam, lParam, ansi);
}

// Pre-order: a window before its children.
void CollectTreeLocked(HWND hWnd, std::vector<HWND>* out) {
    Window* w = Find(hWnd);
    if (!w) return;
    out->push_back(hWnd);
    for (HWND c : w->children) CollectTreeLocked(c, out);
}

// The same walk into storage the caller has: the window and its
// descendants, parents first; the count, stored or not.
size_t CollectTreeLocked(HWND hWnd, HWND* out, size_t cMax, size_t cHave = 0) {
    Window* w = Find(hWnd);
    if (!w) return cHave;
    // Counting goes on after the storage is full, so the result tells the caller how much is
    // needed. A tree of 130 windows with cMax 128 stores 128 handles and returns 130.
    if (cHave < cMax) out[cHave] = hWnd;
    ++cHave;
    // The running count passes through each child and comes back, so each subtree continues where
    // the one before it stopped.
    for (HWND c : w->children) cHave = CollectTreeLocked(c, out, cMax, cHave);
    return cHave;
}

bool WindowRectLocked(Window* w, RECT* r) {
    *r = w->rect;
    // Rectangles are stored relative to the parent, so each ancestor's left and top are added on
    // the way up. A child with left 5 and right 15 in a top-level window at left 100 becomes 105
    // to 115. The size does not change.
    for (Window* p = w->parent ? Find(w->parent) : nullptr; p; p = p->parent ? Find(p->parent) : nullptr) {
        r->left += p->rect.left;
        r->right += p->rect.left;
        r->top += p->rect.top;
        r->bottom += p->rect.top;
    }
    return true;
}

// Serves the wide and narrow Get functions alike, since no slot holds text. A result of 0 can be a
// stored value, so the last error is set for a bad handle or index.
LONG_PTR GetLongImpl(HWND hWnd, int nIndex) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWLP_ID: return w->id;
    case GWLP_USERDATA: return w->userData;
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent);
    case GWLP_WNDPROC: return 0;
    default: break;
    }
    // The DWLP indexes are accepted for dialogs alone; on another kind of window they fall through
    // to ERROR_INVALID_INDEX.
    if (w->kind == Kind::Dialog) {
        if (nIndex == DWLP_MSGRESULT) return w->msgResult;
        if (nIndex == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dlgProc);
        if (nIndex == DWLP_USER) return w->dlgUser;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

// Style changes go through a pair of messages; the other slots are swapped directly under the
// lock. Both paths return the previous value.
LONG_PTR SetLongImpl(HWND hWnd, int nIndex, LONG_PTR value) {
    if (nIndex == GWL_STYLE || nIndex == GWL_EXSTYLE) {
        // This structure lives on the stack and its address is passed in lParam, so a receiver may
        // use it only during the message.
        STYLESTRUCT ss;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock());
            Window* w = Find(hWnd);
            if (!w) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return 0;
            }
            ss.styleOld = nIndex == GWL_STYLE ? w->style : w->exStyle;
            ss.styleNew = static_cast<DWORD>(value);
        }
        // The window may amend the new style while it changes.
        Send(hWnd, WM_STYLECHANGING, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&ss), false);
        {
            std::lock_guard<std::recursive_mutex> guard(Lock());
            // Looks the window up again, because the lock was released for the message and a
            // handler may have destroyed the window meanwhile. Then there is nothing left to store
            // into.
            Window* w = Find(hWnd);
            if (!w) return 0;
            (nIndex == GWL_STYLE ? w->style : w->exStyle) = ss.styleNew;
        }
        Send(hWnd, WM_STYLECHANGED, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&ss), false);
        // The old style is the one read before WM_STYLECHANGING went out, while the style stored
        // is whatever ss.styleNew held once that message returned.
        return static_cast<LONG>(ss.styleOld);
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Picks the slot first so that one piece of code does the swap for all integer slots; a null
    // slot afterwards means the index cannot be set on this window.
    LONG_PTR* slot = nullptr;
    if (nIndex == GWLP_ID)
        slot = &w->id;
    else if (nIndex == GWLP_USERDATA)
        slot = &w->userData;
    else if (w->kind == Kind::Dialog && nIndex == DWLP_MSGRESULT)
        slot = &w->msgResult;
    else if (w->kind == Kind::Dialog && nIndex == DWLP_USER)
        slot = &w->dlgUser;
    // Handled apart from the slots because the field is a function pointer, not a LONG_PTR, and
    // needs a conversion each way.
    if (w->kind == Kind::Dialog && nIndex == DWLP_DLGPROC) {
        LONG_PTR old = reinterpret_cast<LONG_PTR>(w->dlgProc);
        w->dlgProc = reinterpret_cast<DLGPROC>(value);
        return old;
    }
    if (!slot) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // Clears the last error so that a returned 0 can be told from a failure: the caller sees
    // ERROR_SUCCESS when the previous value was simply 0.
    SetLastError(ERROR_SUCCESS);
    LONG_PTR old = *slot;
    *slot = value;
    return old;
}

}  // namespace

std::recursive_mutex& Lock() { return TheTable().lock; }

// Must be called with Lock() held, and the pointer must not be used after it is released, since
// DestroyWindow on another thread may erase the record. Null, unknown and destroyed handles all
// give null.
Window* Find(HWND hWnd) {
    if (!hWnd) return nullptr;
    auto& windows = TheTable().windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(hWnd));
    return it == windows.end() ? nullptr : it->second.get();
}

// Matches the predefined class names without regard to case, so "BUTTON" and "Button" are the
// same. *kind is written only on a match.
bool KindOfClass(const std::u16string& className, Kind* kind) {
    static const struct {
        const char16_t* name;
        Kind kind;
    } kClasses[] = {{u"Button", Kind::Button}, {u"Static", Kind::Static}, {u"ListBox", Kind::ListBox},
                    {u"Edit", Kind::Edit},     {u"#32770", Kind::Dialog}};
    for (const auto& c : kClasses) {
        if (CompareNoCase(className, c.name) == 0) {
            *kind = c.kind;
            return true;
        }
    }
    return false;
}

// Records a window and links it to its parent under one lock. It sends no messages, so no
// procedure sees the window before the handle is returned.
HWND Create(Kind kind, DWORD exStyle, const std::u16string& text, DWORD style, int x, int y, int cx, int cy,
            HWND parent, LONG_PTR id, HINSTANCE instance) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* p = nullptr;
    if (parent) {
        p = Find(parent);
        // A parent being destroyed is refused because DestroyWindow has already collected its
        // tree; a child added now would be missed and left behind with a parent that no longer
        // exists.
        if (!p || p->destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
    } else if (style & WS_CHILD) {
        SetLastError(1406L);   // ERROR_TLW_WITH_WSCHILD
        return nullptr;
    }
    Table& t = TheTable();
    auto w = std::make_unique<Window>();
    w->handle = reinterpret_cast<HWND>(kHandleBase + 16 * ++t.next);
    w->kind = kind;
    w->exStyle = exStyle;
    w->style = style;
    w->text = text;
    // Stored as edges, with a negative size treated as zero: x 10 and cx -5 give left and right
    // both 10.
    w->rect = RECT{x, y, x + (cx > 0 ? cx : 0), y + (cy > 0 ? cy : 0)};
    w->parent = parent;
    // The id has a meaning for child windows only. A window made with a parent but without
    // WS_CHILD is still linked to that parent, but its id is 0.
    w->id = (style & WS_CHILD) ? id : 0;
    w->instance = instance;
    w->threadId = GetCurrentThreadId();
    HWND h = w->handle;
    // Either both records are made or neither.
    auto placed = t.windows.emplace(reinterpret_cast<uintptr_t>(h), std::move(w));
    if (p) {
        try {
            // Children are kept in creation order, which group searches and GetWindow's sibling
            // steps both follow.
            p->children.push_back(h);
        } catch (const std::bad_alloc&) {
            t.windows.erase(placed.first);
            throw;
        }
    }
    return h;
}

// The central dispatch: copies the window's kind under the lock, releases it and runs the matching
// procedure, which looks the handle up again. A window destroyed in between is found missing
// there. The ansi flag says whether any text in lParam is UTF-8 or UTF-16.
LRESULT Send(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi) {
    Kind kind;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        kind = w->kind;
    }
    switch (kind) {
    case Kind::Dialog: return DialogProc(hWnd, msg, wParam, lParam, ansi);
    case Kind::Button: return ButtonProc(hWnd, msg, wParam, lParam, ansi);
    case Kind::ListBox: return ListBoxProc(hWnd, msg, wParam, lParam, ansi);
    case Kind::Static: return StaticProc(hWnd, msg, wParam, lParam, ansi);
    case Kind::Edit: return EditProc(hWnd, msg, wParam, lParam, ansi);
    case Kind::Generic: break;
    }
    return DefaultProc(hWnd, msg, wParam, lParam, ansi);
}

LRESULT DefaultProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi) {
    // Handled before this function takes the lock, because DestroyWindow sends messages to the
    // whole tree. Procedures pass on what they do not handle, so this one place closes windows of
    // the control kinds too.
    if (msg == WM_CLOSE) {
        DestroyWindow(hWnd);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w) return 0;
    switch (msg) {
    case WM_SETTEXT:
        w->text = TextArg(lParam, ansi);
        return TRUE;
    case WM_GETTEXT:
        return CopyTextOut(w->text, wParam, lParam, ansi);
    case WM_GETTEXTLENGTH:
        return TextLength(w->text, ansi);
    case WM_SETFONT:
        w->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(w->font);
    default:
        return 0;
    }
}

std::vector<HWND> ChildrenOf(HWND hParent) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hParent);
    // Returns a copy, so a caller can go through the handles after the lock is released while the
    // real list changes. A handle in the copy may be stale by the time it is used.
    return w ? w->children : std::vector<HWND>();
}

std::vector<HWND> GroupOf(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    return w ? GroupLocked(w) : std::vector<HWND>();
}

DWORD StyleOf(HWND hWnd) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    return w ? w->style : 0;
}

}  // namespace win
}  // namespace qvx

using namespace qvx;
using namespace qvx::win;

extern "C" {

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID) try {
    Kind kind;
    // A class given as an atom is a small number and not a string, so it is turned away before
    // TextArg could read through it as a pointer.
    if (!lpClassName || IS_INTRESOURCE(lpClassName) ||
        !KindOfClass(TextArg(reinterpret_cast<LPARAM>(lpClassName), false), &kind)) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    return Create(kind, dwExStyle, TextArg(reinterpret_cast<LPARAM>(lpWindowName), false), dwStyle, X, Y, nWidth,
                  nHeight, hWndParent, reinterpret_cast<LONG_PTR>(hMenu), hInstance);
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) try {
    // The same test as in the wide version, needed here as well because the conversion below would
    // already read the name.
    if (!lpClassName || IS_INTRESOURCE(lpClassName)) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const std::u16string cls = Utf8ToUtf16(lpClassName);
    const std::u16string name = Utf8ToUtf16(lpWindowName);
    // A missing title is passed on as null and not as the converted string. The converted strings
    // only need to live through this call, since the window stores its own copy of the title.
    return CreateWindowExW(dwExStyle, cls.c_str(), lpWindowName ? name.c_str() : nullptr, dwStyle, X, Y, nWidth,
                           nHeight, hWndParent, hMenu, hInstance, lpParam);
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

BOOL WINAPI DestroyWindow(HWND hWnd) try {
    // A dialog with its controls fits the storage here, so destroying one
    // needs no memory; a larger tree takes it from the heap before anything
    // changes, so that the destruction cannot stop half-way.
    constexpr size_t kSmallTree = 128;
    HWND small[kSmallTree];
    HFONT smallFonts[kSmallTree];
    std::vector<HWND> large;
    std::vector<HFONT> largeFonts;
    HWND* tree = small;
    HFONT* fonts = smallFonts;
    size_t cTree = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Reached when a handler destroys a window that is already on its way out, for instance
        // from within WM_DESTROY. The outer call finishes the work, so this one reports success
        // and leaves it alone.
        if (w->destroying) return TRUE;
        cTree = CollectTreeLocked(hWnd, small, kSmallTree);
        if (cTree > kSmallTree) {
            large.resize(cTree);
            largeFonts.resize(cTree);
            // The second walk runs under the same guard as the first, so the tree still has
            // exactly cTree windows.
            CollectTreeLocked(hWnd, large.data(), cTree);
            tree = large.data();
            fonts = largeFonts.data();
        }
        for (size_t i = 0; i < cTree; ++i) {
            // Marks the whole tree before any message goes out. From here on Create refuses these
            // windows as parents and a nested DestroyWindow on one of them returns at once, so the
            // collected list stays complete.
            Find(tree[i])->destroying = true;
            if (TheTable().focus == tree[i]) TheTable().focus = nullptr;
        }
    }
    // WM_DESTROY goes to a window before its children, WM_NCDESTROY after.
    for (size_t i = 0; i < cTree; ++i) Send(tree[i], WM_DESTROY, 0, 0, false);
    for (size_t i = cTree; i-- > 0;) Send(tree[i], WM_NCDESTROY, 0, 0, false);
    size_t cFonts = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        // The lookup is repeated because a handler may have destroyed the parent during the
        // messages, taking this window's record with it. Unlinking and erasing then find nothing
        // to do.
        Window* w = Find(hWnd);
        if (Window* p = w && w->parent ? Find(w->parent) : nullptr) {
            auto& siblings = p->children;
            for (auto it = siblings.begin(); it != siblings.end(); ++it) {
                if (*it == hWnd) {
                    siblings.erase(it);
                    break;
                }
            }
        }
        for (size_t i = 0; i < cTree; ++i) {
            Window* d = Find(tree[i]);
            // Owned font handles are saved before the erase frees the record. The array has one
            // place per window in the tree, so it cannot overflow.
            if (d && d->ownedFont) fonts[cFonts++] = d->ownedFont;
            TheTable().windows.erase(reinterpret_cast<uintptr_t>(tree[i]));
        }
    }
    // Deleted after the lock is released, when no record in the tree refers to these fonts any
    // more.
    for (size_t i = 0; i < cFonts; ++i) DeleteObject(fonts[i]);
    return TRUE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI IsWindow(HWND hWnd) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return Find(hWnd) ? TRUE : FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI IsWindowVisible(HWND hWnd) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    return w && VisibleLocked(w) ? TRUE : FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI IsWindowEnabled(HWND hWnd) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    // Looks at the window's own style only; a disabled parent does not make its children report as
    // disabled.
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w) return FALSE;
    // The result is the earlier state and not success: TRUE means the window was disabled before.
    // A bad handle gives the same FALSE as a window that was enabled.
    const BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
    if (bEnable)
        w->style &= ~static_cast<DWORD>(WS_DISABLED);
    else
        w->style |= WS_DISABLED;
    return wasDisabled;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    // Climbs from the window, so descendants at any depth count, while a window is not its own
    // child.
    while (w && w->parent) {
        if (w->parent == hWndParent) return TRUE;
        w = Find(w->parent);
    }
    return FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

HWND WINAPI GetParent(HWND hWnd) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    // A top-level window gives null as well, so the last error is what marks a bad handle.
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w ? w->parent : nullptr;
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (uCmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (uCmd == GW_OWNER) return nullptr;   // only children have a parent here; nobody owns
    Window* p = w->parent ? Find(w->parent) : nullptr;
    // A window without a parent counts as the only one at its level: it is its own first and last,
    // and has no next or previous.
    if (!p) return uCmd == GW_HWNDFIRST || uCmd == GW_HWNDLAST ? hWnd : nullptr;
    const std::vector<HWND>& siblings = p->children;
    size_t i = 0;
    while (i < siblings.size() && siblings[i] != hWnd) ++i;
    switch (uCmd) {
    case GW_HWNDFIRST: return siblings.front();
    case GW_HWNDLAST: return siblings.back();
    case GW_HWNDNEXT: return i + 1 < siblings.size() ? siblings[i + 1] : nullptr;
    case GW_HWNDPREV: return i > 0 && i < siblings.size() ? siblings[i - 1] : nullptr;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) try {
    BOOL wasVisible;
    bool visible = nCmdShow != SW_HIDE;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Compares and returns the window's own visible bit, whatever its ancestors show.
        wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
        if (visible)
            w->style |= WS_VISIBLE;
        else
            w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    }
    // Sent after the guard ends, and only when the bit really changed, so showing a visible window
    // again causes no message.
    if (wasVisible != (visible ? TRUE : FALSE)) Send(hWnd, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0, false);
    return wasVisible;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags) try {
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        RECT r = w->rect;
        if (!(uFlags & SWP_NOMOVE)) {
            // The far edges move by the same distance before left and top are overwritten; the
            // other order would make both differences zero and lose the size. Moving left 10,
            // right 30 to X 50 gives right 70 and left 50, still 20 wide.
            r.right += X - r.left;
            r.bottom += Y - r.top;
            r.left = X;
            r.top = Y;
        }
        if (!(uFlags & SWP_NOSIZE)) {
            // Measured from the left and top as they stand after the move, so one call can move
            // and resize.
            r.right = r.left + (cx > 0 ? cx : 0);
            r.bottom = r.top + (cy > 0 ? cy : 0);
        }
        w->rect = r;
    }
    // ShowWindow sends a message, so both calls wait until the guard above has ended. With both
    // flags set the window ends up hidden.
    if (uFlags & SWP_SHOWWINDOW) ShowWindow(hWnd, SW_SHOWNA);
    if (uFlags & SWP_HIDEWINDOW) ShowWindow(hWnd, SW_HIDE);
    return TRUE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) try {
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w || !lpRect) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return WindowRectLocked(w, lpRect) ? TRUE : FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w || !lpRect) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *lpRect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

HWND WINAPI SetFocus(HWND hWnd) try {
    HWND old;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        if (hWnd && !Find(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        old = TheTable().focus;
        // Setting the focus where it already is sends no messages.
        if (old == hWnd) return old;
        // The new focus is stored before either message goes out, so a handler that calls GetFocus
        // already sees it. A null hWnd takes the focus from every window and sends just
        // WM_KILLFOCUS.
        TheTable().focus = hWnd;
    }
    if (old) Send(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0, false);
    if (hWnd) Send(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0, false);
    return old;
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

HWND WINAPI GetFocus(void) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return TheTable().focus;
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Window* w = Find(hWnd);
    if (!w) return 0;
    if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
    // The thread recorded by Create, whichever thread asks now.
    return w->threadId;
} catch (const std::bad_alloc&) { return QvxNoMemory<DWORD>(0); }

// The LONG forms narrow the shared result, so slots that hold pointers need the LONG_PTR forms
// where pointers are wider than LONG. The exported functions here catch bad_alloc themselves, so
// that it does not pass through the C interface to the caller.
LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) try { return static_cast<LONG>(GetLongImpl(hWnd, nIndex)); } catch (const std::bad_alloc&) { return QvxNoMemory<LONG>(0); }
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) try { return static_cast<LONG>(GetLongImpl(hWnd, nIndex)); } catch (const std::bad_alloc&) { return QvxNoMemory<LONG>(0); }
LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG v) try { return static_cast<LONG>(SetLongImpl(hWnd, nIndex, v)); } catch (const std::bad_alloc&) { return QvxNoMemory<LONG>(0); }
LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG v) try { return static_cast<LONG>(SetLongImpl(hWnd, nIndex, v)); } catch (const std::bad_alloc&) { return QvxNoMemory<LONG>(0); }
LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) try { return GetLongImpl(hWnd, nIndex); } catch (const std::bad_alloc&) { return QvxNoMemory<LONG_PTR>(0); }
LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) try { return GetLongImpl(hWnd, nIndex); } catch (const std::bad_alloc&) { return QvxNoMemory<LONG_PTR>(0); }
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR v) try { return SetLongImpl(hWnd, nIndex, v); } catch (const std::bad_alloc&) { return QvxNoMemory<LONG_PTR>(0); }
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR v) try { return SetLongImpl(hWnd, nIndex, v); } catch (const std::bad_alloc&) { return QvxNoMemory<LONG_PTR>(0); }

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) try {
    if (!IsWindow(hWnd)) return FALSE;
    return Send(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString), false) ? TRUE : FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) try {
    if (!IsWindow(hWnd)) return FALSE;
    return Send(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString), true) ? TRUE : FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) try {
    // Terminates the buffer first, so it holds an empty string if the window does not exist and
    // the message is not delivered.
    if (lpString && nMaxCount > 0) lpString[0] = 0;
    // Must come before the cast to WPARAM, which would turn a negative count into a huge buffer
    // size.
    if (nMaxCount <= 0) return 0;
    return static_cast<int>(
        Send(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString), false));
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) try {
    if (lpString && nMaxCount > 0) lpString[0] = 0;
    if (nMaxCount <= 0) return 0;
    return static_cast<int>(
        Send(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString), true));
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

int WINAPI GetWindowTextLengthW(HWND hWnd) try { return static_cast<int>(Send(hWnd, WM_GETTEXTLENGTH, 0, 0, false)); } catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }
int WINAPI GetWindowTextLengthA(HWND hWnd) try { return static_cast<int>(Send(hWnd, WM_GETTEXTLENGTH, 0, 0, true)); } catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) try {
    return Send(hWnd, Msg, wParam, lParam, false);
} catch (const std::bad_alloc&) { return QvxNoMemory<LRESULT>(0); }

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) try {
    return Send(hWnd, Msg, wParam, lParam, true);
} catch (const std::bad_alloc&) { return QvxNoMemory<LRESULT>(0); }

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) try {
    return DefaultProc(hWnd, Msg, wParam, lParam, false);
} catch (const std::bad_alloc&) { return QvxNoMemory<LRESULT>(0); }

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) try {
    return DefaultProc(hWnd, Msg, wParam, lParam, true);
} catch (const std::bad_alloc&) { return QvxNoMemory<LRESULT>(0); }

BOOL WINAPI QvxClickControl(HWND hWndButton) try { return ClickButton(hWndButton, true); } catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

// Plays a user's click on an item: selects it through LB_SETCURSEL, then notifies the parent if
// the list has LBS_NOTIFY. Disabled or hidden lists and indexes out of range are refused before
// anything changes.
static BOOL ClickListItem(HWND hWndList, int index, bool twice) {
    HWND parent;
    LONG_PTR id;
    bool notify;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hWndList);
        if (!w || w->kind != Kind::ListBox || (w->style & WS_DISABLED) || !VisibleLocked(w)) return FALSE;
        if (index < 0 || index >= static_cast<int>(w->items.size())) return FALSE;
        parent = w->parent;
        id = w->id;
        notify = (w->style & LBS_NOTIFY) != 0;
    }
    Send(hWndList, LB_SETCURSEL, static_cast<WPARAM>(index), 0, false);
    if (notify && parent) {
        const LPARAM from = reinterpret_cast<LPARAM>(hWndList);
        Send(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), LBN_SELCHANGE), from, false);
        // The handler of the first notification may close the dialog, so the list is checked again
        // before the double click is reported.
        if (twice && IsWindow(hWndList))
            Send(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), LBN_DBLCLK), from, false);
    }
    return TRUE;
}

BOOL WINAPI QvxSelectListItem(HWND hWndList, int index) try { return ClickListItem(hWndList, index, false); } catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }
BOOL WINAPI QvxDoubleClickListItem(HWND hWndList, int index) try { return ClickListItem(hWndList, index, true); } catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

LONG WINAPI QvxLiveWindowCount(void) try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // Windows being destroyed still count until DestroyWindow erases their records, so a call from
    // a WM_DESTROY handler includes them.
    return static_cast<LONG>(TheTable().windows.size());
} catch (const std::bad_alloc&) { return QvxNoMemory<LONG>(0); }

}  // extern "C"
