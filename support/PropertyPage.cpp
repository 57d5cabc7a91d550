/*
 * Implements the common half of a COM property page: it measures the dialog template, hands out
 * title and help strings, and turns page calls into operations on one modeless dialog window.
 * GetPageInfo reads the template resource directly, so it needs no window, while Show and Move
 * fail until Activate has made one. Messages come back from the window base class through
 * OnDialogMessage, which passes initialisation and commands to the derived page. The stored page
 * size comes from the template at first and from the caller's rectangle after activation.
 */
#include "support/PropertyPage.h"

#include <cstring>
#include <new>

#if defined(_WIN32) && !defined(_WIN64)
// Seven 4-byte slots: the size field, three string pointers, two for the SIZE and the help
// context.
static_assert(sizeof(PROPPAGEINFO) == 28, "the published 32-bit page information record");
#endif

namespace {

constexpr WORD kDialogResourceType = 5;   // RT_DIALOG
constexpr int kTaskStringUnits = 260;     // 259 characters and a terminator
constexpr UINT kLastKeyMessage = 0x0108;  // WM_KEYLAST before WM_UNICHAR existed

// The parts of a dialog template that decide its size in pixels.
struct TemplateMetrics {
    // Width and height are signed 16-bit dialog units here, not pixels.
    short cx = 0;
    short cy = 0;
    // Set only when the whole font record was read, so a true value means pointSize and face can
    // be used.
    bool hasFont = false;
    WORD pointSize = 0;
    WCHAR face[LF_FACESIZE] = {};
};

// Reads a resource's bytes with bounds checks.
class TemplateCursor {
public:
    // The bytes are borrowed, so the resource must stay available while the cursor is in use.
    TemplateCursor(const BYTE* p, DWORD cb) : m_p(p), m_cb(cb) {}
    bool Ok() const { return m_ok; }
    WORD Word() {
        WORD v = 0;
        // m_pos never passes m_cb, so the unsigned subtraction cannot wrap.
        if (m_ok && m_cb - m_pos >= sizeof(v)) {
            std::memcpy(&v, m_p + m_pos, sizeof(v));
            m_pos += sizeof(v);
        } else {
            // Failure is sticky: later reads return 0 and move nothing, so a caller can read many
            // fields and check Ok() once.
            m_ok = false;
        }
        return v;
    }
    DWORD Dword() {
        // The low word is read in its own statement because the order of two calls within one
        // expression is not fixed. Words 0x0040 and 0x8000 give 0x80000040.
        const DWORD lo = Word();
        return lo | (DWORD(Word()) << 16);
    }
    void Skip(DWORD cb) {
        if (m_ok && m_cb - m_pos >= cb)
            m_pos += cb;
        else
            m_ok = false;
    }
    // A string; at most cch - 1 units are kept in out (when given).
    void String(WCHAR* out, size_t cch) {
        size_t n = 0;
        // Units that do not fit are still consumed, which leaves the cursor just past the
        // terminator. A failed read returns 0 and also ends the loop.
        for (WORD c = Word(); m_ok && c; c = Word())
            if (out && n + 1 < cch) out[n++] = static_cast<WCHAR>(c);
        if (out && cch) out[n] = 0;
    }
    // Absent (0x0000), an ordinal (0xFFFF and a number) or a string.
    void SkipNameOrOrdinal() {
        // A string's first character is already consumed here, so only its remainder is skipped; a
        // zero word means nothing follows.
        const WORD first = Word();
        if (first == 0xFFFF)
            Word();
        else if (first != 0)
            String(nullptr, 0);
    }

private:
    const BYTE* m_p;
    DWORD m_cb;
    DWORD m_pos = 0;
    bool m_ok = true;
};

// DLGTEMPLATE, or DLGTEMPLATEEX (version 1, signature 0xFFFF).
bool ReadTemplateMetrics(const BYTE* p, DWORD cb, TemplateMetrics* m) {
    TemplateCursor c(p, cb);
    const WORD version = c.Word();
    const WORD signature = c.Word();
    // In a plain DLGTEMPLATE these same two words are the low and high halves of the style.
    const bool extended = c.Ok() && version == 1 && signature == 0xFFFF;
    DWORD style;
    if (extended) {
        c.Dword();   // help id
        c.Dword();   // extended style
        style = c.Dword();
    } else {
        // Start again from the first byte, since the probe above consumed the style.
        c = TemplateCursor(p, cb);
        style = c.Dword();
        c.Dword();   // extended style
    }
    c.Word();   // control count
    c.Word();   // x
    c.Word();   // y
    m->cx = static_cast<short>(c.Word());
    m->cy = static_cast<short>(c.Word());
    c.SkipNameOrOrdinal();   // menu
    c.SkipNameOrOrdinal();   // class
    c.String(nullptr, 0);    // title
    if (style & DS_SETFONT) {
        m->pointSize = c.Word();
        // Two bytes of weight and one each for italic and character set; the plain template has
        // none of them.
        if (extended) c.Skip(4);   // weight, italic, character set
        c.String(m->face, LF_FACESIZE);
        m->hasFont = c.Ok();
    }
    return c.Ok();
}

// Average character width and character height of the template's font on
// the screen; false when the font cannot be made or measured.
bool FontUnits(const TemplateMetrics& m, LONG* pAverageWidth, LONG* pHeight) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    HDC hdc = GetDC(nullptr);
    if (!hdc) return false;
    LOGFONTW lf;
    ZeroMemory(&lf, sizeof(lf));
    // A negative height asks for character height without internal leading. At 96 dots per inch, 9
    // points give 9 * 96 / 72 = 12, so -12.
    lf.lfHeight = -MulDiv(m.pointSize, GetDeviceCaps(hdc, LOGPIXELSY), 72);
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    std::memcpy(lf.lfFaceName, m.face, sizeof(lf.lfFaceName));
    bool ok = false;
    if (HFONT hFont = CreateFontIndirectW(&lf)) {
        HGDIOBJ hOld = SelectObject(hdc, hFont);
        SIZE extent;
        TEXTMETRICW tm;
        // The width is the mean over the 52 letters, and adding 26 rounds it to the nearest pixel:
        // an extent of 338 gives 364 / 52 = 7.
        if (GetTextExtentPoint32A(hdc, kLetters, 52, &extent) && GetTextMetricsW(hdc, &tm)) {
            *pAverageWidth = (extent.cx + 26) / 52;
            *pHeight = tm.tmHeight + tm.tmExternalLeading;
            ok = true;
        }
        // A font must not be deleted while selected into a device context, so the old one goes
        // back first.
        SelectObject(hdc, hOld);
        DeleteObject(hFont);
    }
    ReleaseDC(nullptr, hdc);
    return ok;
}

}  // namespace

CQvxPropertyPage::CQvxPropertyPage(WORD idDialog, UINT idTitle, UINT idHelpFile, UINT idDocString,
                                   DWORD dwHelpContext)
    : m_pPageSite(nullptr), m_PageSize{0, 0}, m_idDialog(idDialog), m_dwTitleID(idTitle),
      m_dwHelpFileID(idHelpFile), m_dwDocStringID(idDocString), m_dwHelpContext(dwHelpContext), m_bDirty(FALSE) {}

CQvxPropertyPage::~CQvxPropertyPage() { ReleasePageSite(); }

// The member is cleared before Release, so a call that comes back into the page finds no site.
void CQvxPropertyPage::ReleasePageSite() {
    IPropertyPageSite* p = m_pPageSite;
    m_pPageSite = nullptr;
    if (p) p->Release();
}

HRESULT CQvxPropertyPage::DialogTemplateSize(HINSTANCE hInstance, WORD idDialog, SIZE* pSize) {
    if (!pSize) return E_POINTER;
    HRSRC hRes = FindResourceW(hInstance, MAKEINTRESOURCEW(idDialog), MAKEINTRESOURCEW(kDialogResourceType));
    if (!hRes) return E_UNEXPECTED;
    HGLOBAL hData = LoadResource(hInstance, hRes);
    const BYTE* p = hData ? static_cast<const BYTE*>(LockResource(hData)) : nullptr;
    TemplateMetrics m;
    if (!p || !ReadTemplateMetrics(p, SizeofResource(hInstance, hRes), &m)) return E_UNEXPECTED;

    LONG averageWidth = 0, height = 0;
    if (!m.hasFont || !FontUnits(m, &averageWidth, &height)) {
        // Without a usable template font, the system font's base units serve: width in the low
        // word, height in the high word.
        const LONG units = GetDialogBaseUnits();
        averageWidth = LOWORD(units);
        height = HIWORD(units);
    }
    // A horizontal unit is a quarter of the average width, a vertical one an eighth of the height.
    // With a 6 by 13 font, 200 by 80 units become 300 by 130 pixels.
    pSize->cx = MulDiv(m.cx, averageWidth, 4);
    pSize->cy = MulDiv(m.cy, height, 8);
    return S_OK;
}

// The caller owns the returned block and frees it with CoTaskMemFree.
LPOLESTR CQvxPropertyPage::LoadTaskString(UINT id) {
    LPOLESTR psz = static_cast<LPOLESTR>(CoTaskMemAlloc(kTaskStringUnits * sizeof(OLECHAR)));
    if (!psz) return nullptr;
    psz[0] = 0;
    char szAnsi[kTaskStringUnits];
    szAnsi[0] = 0;
    // The text is loaded as ANSI and widened; if the conversion fails, the buffer is made empty
    // again.
    if (LoadStringA(QvxResourceInstance(), id, szAnsi, kTaskStringUnits) > 0 &&
        MultiByteToWideChar(CP_ACP, 0, szAnsi, -1, psz, kTaskStringUnits) == 0)
        psz[0] = 0;
    return psz;
}

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::SetPageSite(IPropertyPageSite* pPageSite) {
    if (!pPageSite) {
        ReleasePageSite();
        return S_OK;
    }
    // A second site is refused until a null call has released the first.
    if (m_pPageSite) return E_UNEXPECTED;
    m_pPageSite = pPageSite;
    m_pPageSite->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::Activate(HWND hWndParent, LPCRECT pRect, BOOL /*bModal*/) {
    if (!pRect) return E_POINTER;
    // A dialog left over from an activation without Deactivate goes first.
    DestroyDialogWindow();
    if (CreateDialogWindow(QvxResourceInstance(), m_idDialog, hWndParent)) Move(pRect);
    // From here on PageSize() reports the rectangle's extent instead of the template's.
    m_PageSize.cx = pRect->right - pRect->left;
    m_PageSize.cy = pRect->bottom - pRect->top;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::Deactivate() {
    DestroyDialogWindow();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::GetPageInfo(PROPPAGEINFO* pPageInfo) {
    if (!pPageInfo) return E_POINTER;
    SIZE size;
    // Measuring comes before the strings are loaded, so a failure here leaves no task memory to
    // free.
    const HRESULT hr = DialogTemplateSize(QvxResourceInstance(), m_idDialog, &size);
    if (FAILED(hr)) return hr;
    m_PageSize = size;
    pPageInfo->cb = sizeof(PROPPAGEINFO);
    pPageInfo->pszTitle = LoadTaskString(m_dwTitleID);
    pPageInfo->size = size;
    pPageInfo->pszDocString = LoadTaskString(m_dwDocStringID);
    pPageInfo->pszHelpFile = LoadTaskString(m_dwHelpFileID);
    pPageInfo->dwHelpContext = m_dwHelpContext;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::Show(UINT nCmdShow) {
    if (!DialogWindow()) return E_UNEXPECTED;
    ShowWindow(DialogWindow(), static_cast<int>(nCmdShow));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::Move(LPCRECT pRect) {
    if (!DialogWindow()) return E_UNEXPECTED;
    if (!pRect) return E_POINTER;
    // MoveWindow takes a width and height, so a rectangle of (10, 20, 210, 120) becomes 200 by 100
    // at (10, 20).
    MoveWindow(DialogWindow(), pRect->left, pRect->top, pRect->right - pRect->left, pRect->bottom - pRect->top, TRUE);
    return S_OK;
}

// S_FALSE is also a success code, so a caller must compare with S_OK rather than use SUCCEEDED.
HRESULT STDMETHODCALLTYPE CQvxPropertyPage::IsPageDirty() { return m_bDirty ? S_OK : S_FALSE; }

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::Apply() { return S_OK; }

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::Help(LPCOLESTR pszHelpDir) {
    WCHAR szFile[kTaskStringUnits];
    szFile[0] = 0;
    char szAnsi[kTaskStringUnits];
    if (LoadStringA(QvxResourceInstance(), m_dwHelpFileID, szAnsi, kTaskStringUnits) > 0 &&
        MultiByteToWideChar(CP_ACP, 0, szAnsi, -1, szFile, kTaskStringUnits) == 0)
        szFile[0] = 0;

    // The directory, a backslash and the help-file name.
    const int cchDir = pszHelpDir ? lstrlenW(pszHelpDir) : 0;
    const int cchFile = lstrlenW(szFile);
    // Room for the separator and the terminator: a directory of 7 units and a name of 8 need 17.
    WCHAR* pszPath = new (std::nothrow) WCHAR[cchDir + 1 + cchFile + 1];
    if (!pszPath) return E_OUTOFMEMORY;
    if (cchDir) std::memcpy(pszPath, pszHelpDir, cchDir * sizeof(WCHAR));
    pszPath[cchDir] = static_cast<WCHAR>('\\');
    // The extra unit copies the name's terminator, which ends the joined path.
    std::memcpy(pszPath + cchDir + 1, szFile, (cchFile + 1) * sizeof(WCHAR));
    WinHelpW(DialogWindow(), pszPath, HELP_CONTEXTPOPUP, 0);
    delete[] pszPath;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQvxPropertyPage::TranslateAccelerator(MSG* pMsg) {
    if (!pMsg) return E_POINTER;
    const UINT m = pMsg->message;
    const bool keyboard = m >= WM_KEYFIRST && m <= kLastKeyMessage;
    const bool mouse = m >= WM_MOUSEFIRST && m <= WM_MOUSEWHEEL;
    // Other messages stay with the caller; S_FALSE tells it to process them itself.
    if (!keyboard && !mouse) return S_FALSE;
    // IsDialogMessageW dispatches what it handles, so after S_OK the caller must not dispatch the
    // message again.
    return IsDialogMessageW(DialogWindow(), pMsg) ? S_OK : S_FALSE;
}

INT_PTR CQvxPropertyPage::OnDialogMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_INITDIALOG:
        // The result tells the dialog manager whether to set the default keyboard focus.
        return OnInitDialog();
    case WM_COMMAND:
        return OnCommand(uMsg, wParam, lParam);
    case WM_STYLECHANGING:
        // Inside a frame the page is a control parent, so that keyboard
        // navigation reaches its controls.
        if (static_cast<int>(wParam) == GWL_EXSTYLE) {
            // lParam points at the proposed styles, so changing styleNew alters what the window
            // will receive.
            reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew |= WS_EX_CONTROLPARENT;
            return 0;
        }
        return 1;
    default:
        // Zero leaves the message to the dialog's default handling.
        return 0;
    }
}
