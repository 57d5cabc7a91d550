// The dialog manager: modeless dialogs from DLGTEMPLATE / DLGTEMPLATEEX
// records, the dialog window procedure, keyboard navigation and the
// control helpers that address controls by id.
#include <string.h>

#include "nomemory.h"
#include "text.h"
#include "window_internal.h"

using namespace qvx;
using namespace qvx::win;

namespace {

// Reads a template: little-endian fields, strings and ordinals, DWORD
// alignment counted from the template's start.
class TemplateReader {
public:
    // The reader only borrows p, so the template bytes must outlive it. It starts at offset 0,
    // which is also the origin that AlignDword counts from.
    TemplateReader(const BYTE* p, size_t cb) : m_p(p), m_cb(cb) {}

    // One check after a run of reads is enough: once a read or skip fails, this stays false and
    // each later read yields 0.
    bool Ok() const { return m_ok; }
    WORD Word() {
        // Starting from 0 gives a failed Take a defined result, since Take leaves its target
        // untouched on failure. The other scalar readers do the same.
        WORD v = 0;
        Take(&v, sizeof(v));
        return v;
    }
    DWORD Dword() {
        DWORD v = 0;
        Take(&v, sizeof(v));
        return v;
    }
    short Short() { return static_cast<short>(Word()); }
    BYTE Byte() {
        BYTE v = 0;
        Take(&v, sizeof(v));
        return v;
    }
    // Ends at the zero terminator, which is consumed, or at the first failed read. A string cut
    // off by the end of the data therefore comes back partial with Ok() false, and the loop cannot
    // run on.
    std::u16string String() {
        std::u16string s;
        for (WORD c = Word(); m_ok && c; c = Word()) s += static_cast<char16_t>(c);
        return s;
    }
    // A name that may be absent (0x0000), an ordinal (0xFFFF, id) or a string.
    void NameOrOrdinal(std::u16string* name, WORD* ordinal, bool* isOrdinal) {
        *ordinal = 0;
        *isOrdinal = false;
        // Callers reuse the same variables for several fields, so all three outputs are reset
        // before anything is read.
        name->clear();
        // The first word decides the form. Words FFFF 0080 give ordinal 0x80 and an empty name;
        // 004F 004B 0000 give "OK", with the first character taken from this word and the rest
        // from String().
        const WORD first = Word();
        if (first == 0xFFFF) {
            *isOrdinal = true;
            *ordinal = Word();
        } else if (first != 0) {
            *name = static_cast<char16_t>(first);
            *name += String();
        }
    }
    void Skip(size_t cb) {
        // Comparing with the bytes left, rather than computing m_pos + cb, avoids overflow for a
        // large cb.
        if (cb > m_cb - m_pos) {
            m_ok = false;
            return;
        }
        m_pos += cb;
    }
    void AlignDword() {
        // At offset 18 the pad is (4 - 2) & 3 = 2, giving 20; at offset 20 the outer mask turns 4
        // into 0. Padding that would pass the end is clamped to the end without clearing m_ok, so
        // it is the next read that fails.
        const size_t pad = (4 - (m_pos & 3)) & 3;
        m_pos = pad <= m_cb - m_pos ? m_pos + pad : m_cb;
    }

private:
    // All scalar reads go through here. A read either succeeds whole or consumes nothing and marks
    // the reader as failed; memcpy is used because a field may sit at an address unaligned for its
    // type.
    void Take(void* out, size_t cb) {
        if (!m_ok || cb > m_cb - m_pos) {
            m_ok = false;
            return;
        }
        memcpy(out, m_p + m_pos, cb);
        m_pos += cb;
    }

    const BYTE* m_p;
    size_t m_cb;
    // Never exceeds m_cb, which keeps the unsigned subtraction m_cb - m_pos from wrapping in the
    // bounds checks.
    size_t m_pos = 0;
    bool m_ok = true;
};

// One control as read from the template, with its position and size still in dialog units.
// classIsAtom tells which of classAtom and className is meaningful.
struct ParsedItem {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    std::u16string className;
    WORD classAtom = 0;
    bool classIsAtom = false;
    std::u16string title;
};

// The parsed template header and its controls, in dialog units. A standard template supplies only
// point size and face for its font, so the defaults of weight, italic and charSet are what it ends
// up with.
struct ParsedDialog {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    bool hasClass = false;
    std::u16string title;
    bool hasFont = false;
    WORD pointSize = 0;
    WORD weight = FW_NORMAL;
    BYTE italic = 0;
    BYTE charSet = DEFAULT_CHARSET;
    std::u16string face;
    std::vector<ParsedItem> items;
};

// Fills d from either template form and returns false if the data ended early. In that case d may
// be partly filled, so the caller must not use it.
bool ParseTemplate(const BYTE* p, size_t cb, ParsedDialog* d) {
    TemplateReader r(p, cb);
    const WORD version = r.Word();
    const WORD signature = r.Word();
    // The extended form begins with the words 1 and FFFF. In a standard template the same four
    // bytes are the style, so they are only peeked at here and the reader is then restarted.
    const bool extended = r.Ok() && version == 1 && signature == 0xFFFF;
    r = TemplateReader(p, cb);
    WORD count = 0;
    if (extended) {
        r.Skip(4);   // dlgVer, signature
        r.Dword();   // helpID
        d->exStyle = r.Dword();
        d->style = r.Dword();
    } else {
        // The two forms store style and extended style in opposite order; the items below differ
        // in the same way.
        d->style = r.Dword();
        d->exStyle = r.Dword();
    }
    count = r.Word();
    d->x = r.Short();
    d->y = r.Short();
    d->cx = r.Short();
    d->cy = r.Short();
    std::u16string name;
    WORD ordinal;
    bool isOrdinal;
    r.NameOrOrdinal(&name, &ordinal, &isOrdinal);   // menu: dialogs here have none
    r.NameOrOrdinal(&name, &ordinal, &isOrdinal);
    // This second call read the window class, overwriting the menu value. Only its presence is
    // kept, because CreateFromTemplate refuses a dialog that names a class.
    d->hasClass = isOrdinal || !name.empty();
    d->title = r.String();
    // The font fields exist in the data only when this style bit is set. Reading them without it
    // would shift everything that follows.
    if (d->style & DS_SETFONT) {
        d->hasFont = true;
        d->pointSize = r.Word();
        if (extended) {
            d->weight = r.Word();
            d->italic = r.Byte();
            d->charSet = r.Byte();
        }
        d->face = r.String();
    }
    // Testing Ok() stops a truncated template from producing up to count empty items.
    for (WORD i = 0; i < count && r.Ok(); ++i) {
        ParsedItem it;
        // Each item starts on a DWORD boundary, while the strings and creation data before it can
        // end on any offset.
        r.AlignDword();
        if (extended) {
            r.Dword();   // helpID
            it.exStyle = r.Dword();
            it.style = r.Dword();
        } else {
            it.style = r.Dword();
            it.exStyle = r.Dword();
        }
        it.x = r.Short();
        it.y = r.Short();
        it.cx = r.Short();
        it.cy = r.Short();
        // The id is 32 bits wide in the extended form and 16 bits in the standard one.
        it.id = extended ? r.Dword() : r.Word();
        r.NameOrOrdinal(&it.className, &it.classAtom, &it.classIsAtom);
        WORD titleOrdinal;
        bool titleIsOrdinal;
        // An ordinal title is read to keep the position right, but its number is dropped and the
        // item's title stays empty.
        r.NameOrOrdinal(&it.title, &titleOrdinal, &titleIsOrdinal);
        // A value of 6 skips 6 more bytes in the extended form and 4 in the standard one; 0 skips
        // nothing in either. The creation data itself is not passed on to the control.
        const WORD extra = r.Word();
        // The extended form counts the creation data after its count, the
        // standard form counts the count itself as well.
        if (extended)
            r.Skip(extra);
        else if (extra > sizeof(WORD))
            r.Skip(extra - sizeof(WORD));
        d->items.push_back(std::move(it));
    }
    return r.Ok();
}

// Maps an item's class, given by name or by predefined atom, to a control kind. On false, kind
// must not be used; CreateFromTemplate then skips the item or fails, depending on DS_NOFAILCREATE.
bool KindOfItem(const ParsedItem& it, Kind* kind) {
    if (!it.classIsAtom) return KindOfClass(it.className, kind);
    switch (it.classAtom) {
    case 0x0080: *kind = Kind::Button; return true;
    case 0x0081: *kind = Kind::Edit; return true;
    case 0x0082: *kind = Kind::Static; return true;
    case 0x0083: *kind = Kind::ListBox; return true;
    default: return false;
    }
}

// Tells for which messages a dialog procedure's own return value is the message result. For the
// others it only means "handled", and DialogProc takes the result from msgResult.
bool ReturnsProcResult(UINT msg) {
    switch (msg) {
    case WM_INITDIALOG:
    case 0x002E:   // WM_VKEYTOITEM
    case 0x002F:   // WM_CHARTOITEM
    case 0x0037:   // WM_QUERYDRAGICON
    case 0x0039:   // WM_COMPAREITEM
        return true;
    default:
        return msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC;
    }
}

// Runs when the dialog procedure is absent or returned 0, so a procedure can override each of
// these answers by handling the message.
LRESULT DialogDefaults(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi) {
    switch (msg) {
    case DM_GETDEFID:
        // Only direct children are searched, and the first default push button wins. Without one
        // the result is 0, which lacks the DC_HASDEFID mark in the high word.
        for (HWND c : ChildrenOf(hDlg)) {
            std::lock_guard<std::recursive_mutex> guard(Lock());
            Window* w = Find(c);
            if (w && w->kind == Kind::Button && (w->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                return MAKELRESULT(static_cast<WORD>(w->id), DC_HASDEFID);
        }
        return 0;
    case WM_CLOSE:
        // A dialog is closed through its cancel command, never destroyed here.
        Send(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)),
             false);
        return 0;
    default:
        return DefaultProc(hDlg, msg, wParam, lParam, ansi);
    }
}

// Reads the window record directly, so the caller must hold Lock() while calling it.
bool TabCandidate(Window* w) { return (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED); }

// Tab stops of a dialog in order; children with WS_EX_CONTROLPARENT are
// entered instead of being stops themselves.
void CollectTabStops(HWND hParent, std::vector<HWND>* out) {
    for (HWND c : ChildrenOf(hParent)) {
        bool enter = false, stop = false;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock());
            Window* w = Find(c);
            // Skipping a hidden or disabled container also skips everything inside it, since the
            // recursion below is never reached.
            if (!w || !TabCandidate(w)) continue;
            enter = (w->exStyle & WS_EX_CONTROLPARENT) != 0;
            stop = !enter && (w->style & WS_TABSTOP);
        }
        if (enter)
            CollectTabStops(c, out);
        else if (stop)
            out->push_back(c);
    }
}

HWND CreateFromTemplateAt(HINSTANCE hInstance, const BYTE* pTemplate, size_t cb, HWND hWndParent, DLGPROC proc,
                          LPARAM param, HFONT* pFont, HWND* phDlg);

HWND CreateFromTemplate(HINSTANCE hInstance, const BYTE* pTemplate, size_t cb, HWND hWndParent, DLGPROC proc,
                        LPARAM param) {
    // Out of memory anywhere below: what was made so far goes (the dialog
    // owns its font once it is made) and the call fails.
    HFONT font = nullptr;
    HWND hDlg = nullptr;
    try {
        return CreateFromTemplateAt(hInstance, pTemplate, cb, hWndParent, proc, param, &font, &hDlg);
    } catch (const std::bad_alloc&) {
        if (hDlg && IsWindow(hDlg))
            DestroyWindow(hDlg);
        else if (font)
            DeleteObject(font);
        return QvxNoMemory<HWND>(nullptr);
    }
}

HWND CreateFromTemplateAt(HINSTANCE hInstance, const BYTE* pTemplate, size_t cb, HWND hWndParent, DLGPROC proc,
                          LPARAM param, HFONT* pFont, HWND* phDlg) {
    ParsedDialog parsed;
    if (!pTemplate || !ParseTemplate(pTemplate, cb, &parsed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (parsed.hasClass) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }

    HFONT& font = *pFont;
    int bx, by;
    if (parsed.hasFont) {
        LOGFONTW lf{};
        HDC dc = GetDC(nullptr);
        lf.lfHeight = -MulDiv(parsed.pointSize, GetDeviceCaps(dc, LOGPIXELSY), 72);
        ReleaseDC(nullptr, dc);
        lf.lfWeight = parsed.weight;
        lf.lfItalic = parsed.italic;
        lf.lfCharSet = parsed.charSet;
        for (size_t i = 0; i < parsed.face.size() && i + 1 < LF_FACESIZE; ++i) lf.lfFaceName[i] = parsed.face[i];
        font = CreateFontIndirectW(&lf);
        gdi::BaseUnitsOf(lf, &bx, &by);
    } else {
        const LONG units = GetDialogBaseUnits();
        bx = LOWORD(units);
        by = HIWORD(units);
    }
    auto mapX = [bx](short v) { return MulDiv(v, bx, 4); };
    auto mapY = [by](short v) { return MulDiv(v, by, 8); };

    DWORD exStyle = parsed.exStyle;
    if (parsed.style & DS_CONTROL) exStyle |= WS_EX_CONTROLPARENT;
    // Created hidden; WS_VISIBLE takes effect after WM_INITDIALOG.
    HWND& hDlg = *phDlg;
    hDlg = Create(Kind::Dialog, exStyle, parsed.title, parsed.style & ~static_cast<DWORD>(WS_VISIBLE),
                       mapX(parsed.x), mapY(parsed.y), mapX(parsed.cx), mapY(parsed.cy), hWndParent, 0, hInstance);
    if (!hDlg) {
        if (font) DeleteObject(font);
        return nullptr;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hDlg);
        w->dlgProc = proc;
        w->ownedFont = font;
        w->font = font;
        w->baseUnitX = bx;
        w->baseUnitY = by;
    }
    if (font) Send(hDlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE, false);

    for (const ParsedItem& it : parsed.items) {
        Kind kind;
        if (!KindOfItem(it, &kind)) {
            if (parsed.style & DS_NOFAILCREATE) continue;
            DestroyWindow(hDlg);
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        HWND hCtl = Create(kind, it.exStyle | WS_EX_NOPARENTNOTIFY, it.title, it.style | WS_CHILD, mapX(it.x),
                           mapY(it.y), mapX(it.cx), mapY(it.cy), hDlg, static_cast<LONG_PTR>(it.id), hInstance);
        if (!hCtl) {
            DestroyWindow(hDlg);
            return nullptr;
        }
        if (font) Send(hCtl, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE, false);
    }

    HWND hFocus = GetNextDlgTabItem(hDlg, nullptr, FALSE);
    const LRESULT setFocus = Send(hDlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(hFocus), param, false);
    if (!IsWindow(hDlg)) return nullptr;
    if (setFocus && hFocus && IsWindow(hFocus) && (!(parsed.style & DS_CONTROL) || (parsed.style & WS_VISIBLE)))
        SetFocus(hFocus);
    if (parsed.style & WS_VISIBLE) ShowWindow(hDlg, SW_SHOWNORMAL);
    return hDlg;
}

// Passes the resource's size along, so that the parser stops at the end of the resource data.
HWND CreateFromResource(HINSTANCE hInstance, HRSRC hRes, HWND hWndParent, DLGPROC proc, LPARAM param) {
    if (!hRes) return nullptr;
    HGLOBAL hData = LoadResource(hInstance, hRes);
    const BYTE* p = static_cast<const BYTE*>(LockResource(hData));
    if (!p) return nullptr;
    return CreateFromTemplate(hInstance, p, SizeofResource(hInstance, hRes), hWndParent, proc, param);
}

// TRUE means the message has been dealt with, and the caller's message loop must not dispatch it
// again.
BOOL IsDialogMessageImpl(HWND hDlg, LPMSG lpMsg, bool ansi) {
    if (!hDlg || !lpMsg || !IsWindow(hDlg)) return FALSE;
    // Messages for windows outside this dialog are left to the caller's loop.
    if (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd)) return FALSE;
    if (lpMsg->message == WM_KEYDOWN && lpMsg->wParam == VK_TAB) {
        // The focused control is asked first. If it wants Tab or the whole message, the key falls
        // through to the plain delivery below; otherwise Tab is consumed, even when there is no
        // stop to move to.
        const LRESULT code = Send(lpMsg->hwnd, WM_GETDLGCODE, lpMsg->wParam, reinterpret_cast<LPARAM>(lpMsg), ansi);
        if (!(code & (DLGC_WANTTAB | DLGC_WANTMESSAGE))) {
            // No key state is kept, so Tab always moves forward.
            if (HWND next = GetNextDlgTabItem(hDlg, GetFocus(), FALSE)) SetFocus(next);
            return TRUE;
        }
    }
    // Everything else meant for the dialog is delivered to its window.
    Send(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam, ansi);
    return TRUE;
}

}  // namespace

namespace qvx {
namespace win {

// Offers each message to the application's dialog procedure first and falls back to DialogDefaults
// when that returns 0.
LRESULT DialogProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam, bool ansi) {
    DLGPROC proc;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hDlg);
        if (!w) return 0;
        // The pointer is copied under the lock and called after the guard ends, so this function
        // does not hold the lock while application code runs.
        proc = w->dlgProc;
    }
    const INT_PTR handled = proc ? proc(hDlg, msg, wParam, lParam) : 0;
    if (handled) {
        if (ReturnsProcResult(msg)) return handled;
        std::lock_guard<std::recursive_mutex> guard(Lock());
        // Looked up again because the procedure may have destroyed the dialog; the earlier pointer
        // could be stale. If the window is gone, the result is 0.
        Window* w = Find(hDlg);
        return w ? w->msgResult : 0;
    }
    return DialogDefaults(hDlg, msg, wParam, lParam, ansi);
}

}  // namespace win
}  // namespace qvx

extern "C" {

HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) try {
    return CreateFromResource(hInstance, FindResourceW(hInstance, lpTemplateName, MAKEINTRESOURCEW(5)), hWndParent,
                              lpDialogFunc, dwInitParam);
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

HWND WINAPI CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) try {
    return CreateFromResource(hInstance, FindResourceA(hInstance, lpTemplateName, MAKEINTRESOURCEA(5)), hWndParent,
                              lpDialogFunc, dwInitParam);
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

// An in-memory template carries no size: it is trusted, as by the system.
HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam) try {
    return CreateFromTemplate(hInstance, reinterpret_cast<const BYTE*>(lpTemplate), SIZE_MAX / 2, hWndParent,
                              lpDialogFunc, dwInitParam);
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

HWND WINAPI CreateDialogIndirectParamA(HINSTANCE hInstance, LPCDLGTEMPLATEA lpTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam) try {
    return CreateDialogIndirectParamW(hInstance, lpTemplate, hWndParent, lpDialogFunc, dwInitParam);
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) try {
    return DialogProc(hDlg, Msg, wParam, lParam, false);
} catch (const std::bad_alloc&) { return QvxNoMemory<LRESULT>(0); }

LRESULT WINAPI DefDlgProcA(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) try {
    return DialogProc(hDlg, Msg, wParam, lParam, true);
} catch (const std::bad_alloc&) { return QvxNoMemory<LRESULT>(0); }

BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg) try { return IsDialogMessageImpl(hDlg, lpMsg, false); } catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }
BOOL WINAPI IsDialogMessageA(HWND hDlg, LPMSG lpMsg) try { return IsDialogMessageImpl(hDlg, lpMsg, true); } catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) try {
    if (!IsWindow(hDlg)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (HWND c : ChildrenOf(hDlg))
        if (GetWindowLongPtrW(c, GWLP_ID) == static_cast<LONG_PTR>(nIDDlgItem)) return c;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

int WINAPI GetDlgCtrlID(HWND hWnd) try { return static_cast<int>(GetWindowLongPtrW(hWnd, GWLP_ID)); } catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious) try {
    std::vector<HWND> stops;
    CollectTabStops(hDlg, &stops);
    if (stops.empty()) return nullptr;
    const size_t n = stops.size();
    for (size_t i = 0; i < n; ++i)
        if (stops[i] == hCtl) return stops[(i + (bPrevious ? n - 1 : 1)) % n];
    return bPrevious ? stops[n - 1] : stops[0];
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

HWND WINAPI GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious) try {
    if (!hCtl) {
        std::vector<HWND> children = ChildrenOf(hDlg);
        if (children.empty()) return nullptr;
        hCtl = children.front();
    }
    std::vector<HWND> group = GroupOf(hCtl);
    const size_t n = group.size();
    size_t self = 0;
    while (self < n && group[self] != hCtl) ++self;
    for (size_t k = 1; k < n; ++k) {
        HWND c = group[(self + (bPrevious ? n - k : k)) % n];
        const DWORD style = StyleOf(c);
        if ((style & WS_VISIBLE) && !(style & WS_DISABLED)) return c;
    }
    return hCtl;
} catch (const std::bad_alloc&) { return QvxNoMemory<HWND>(nullptr); }

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) try {
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    return h ? Send(h, Msg, wParam, lParam, false) : 0;
} catch (const std::bad_alloc&) { return QvxNoMemory<LRESULT>(0); }

LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) try {
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    return h ? Send(h, Msg, wParam, lParam, true) : 0;
} catch (const std::bad_alloc&) { return QvxNoMemory<LRESULT>(0); }

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) try {
    HWND h = GetDlgItem(hDlg, nIDButton);
    if (!h) return FALSE;
    Send(h, BM_SETCHECK, uCheck, 0, false);
    return TRUE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) try {
    return static_cast<UINT>(SendDlgItemMessageW(hDlg, nIDButton, BM_GETCHECK, 0, 0));
} catch (const std::bad_alloc&) { return QvxNoMemory<UINT>(0); }

BOOL WINAPI CheckRadioButton(HWND hDlg, int nIDFirstButton, int nIDLastButton, int nIDCheckButton) try {
    if (!IsWindow(hDlg)) return FALSE;
    for (HWND c : ChildrenOf(hDlg)) {
        const int id = GetDlgCtrlID(c);
        if (id >= nIDFirstButton && id <= nIDLastButton)
            Send(c, BM_SETCHECK, id == nIDCheckButton ? BST_CHECKED : BST_UNCHECKED, 0, false);
    }
    return TRUE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) try {
    return SetWindowTextW(GetDlgItem(hDlg, nIDDlgItem), lpString);
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) try {
    return SetWindowTextA(GetDlgItem(hDlg, nIDDlgItem), lpString);
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) try {
    if (lpString && cchMax > 0) lpString[0] = 0;
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    return h ? static_cast<UINT>(GetWindowTextW(h, lpString, cchMax)) : 0;
} catch (const std::bad_alloc&) { return QvxNoMemory<UINT>(0); }

UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) try {
    if (lpString && cchMax > 0) lpString[0] = 0;
    HWND h = GetDlgItem(hDlg, nIDDlgItem);
    return h ? static_cast<UINT>(GetWindowTextA(h, lpString, cchMax)) : 0;
} catch (const std::bad_alloc&) { return QvxNoMemory<UINT>(0); }

LONG WINAPI GetDialogBaseUnits(void) try {
    LOGFONTW lf;
    gdi::FontOf(GetStockObject(SYSTEM_FONT), &lf);
    int x, y;
    gdi::BaseUnitsOf(lf, &x, &y);
    return MAKELONG(x, y);
} catch (const std::bad_alloc&) { return QvxNoMemory<LONG>(0); }

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) try {
    int bx, by;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        Window* w = Find(hDlg);
        if (!w || w->kind != Kind::Dialog || !lpRect) return FALSE;
        bx = w->baseUnitX;
        by = w->baseUnitY;
    }
    lpRect->left = MulDiv(lpRect->left, bx, 4);
    lpRect->right = MulDiv(lpRect->right, bx, 4);
    lpRect->top = MulDiv(lpRect->top, by, 8);
    lpRect->bottom = MulDiv(lpRect->bottom, by, 8);
    return TRUE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

}  // extern "C"
