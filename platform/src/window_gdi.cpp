// Device contexts and fonts with the fixed metric described in wingdi.h.
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "nomemory.h"
#include "qvx_window_hooks.h"
#include "text.h"
#include "window_internal.h"

namespace {

// Emulates GDI device contexts and fonts with one process-wide table, whose keys are the handle
// values handed to callers. Stock fonts stay outside the table and are rebuilt from their handle
// on demand. A measurement goes from the device context to its selected font, from there to a
// Metric computed from the height alone, and then adds up one advance per UTF-16 unit. The table's
// lock is not recursive, so helpers that take it must be called without it. Each exported function
// turns std::bad_alloc into a failure value through QvxNoMemory.
constexpr int kPixelsPerInch = 96;

enum class ObjectKind { Font, Dc };

struct GdiObject {
    ObjectKind kind;
    LOGFONTW font{};            // fonts
    HGDIOBJ selected = nullptr; // device contexts: the selected font
};

struct GdiTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, GdiObject> objects;
    // Only ever incremented, so a deleted handle's value does not pass to the next object, and a
    // stale handle fails its lookup.
    uintptr_t next = 0;
};

// The table is allocated on first use and never freed, so handles still work while static
// destructors run at exit.
GdiTable& Gdi() {
    static GdiTable* table = new GdiTable;
    return *table;
}

// Stock objects have fixed handles below the created ones and are never
// deleted.
constexpr uintptr_t kStockBase = 0x7F000000;
// Must stay above the highest stock handle, because StockIndexOf tells the two sorts apart by
// range alone. The gap of 0x100000 at 16 per handle leaves room for 65536 stock indexes.
constexpr uintptr_t kCreatedBase = 0x7F100000;

LOGFONTW MakeFont(LONG height, LONG weight, const char16_t* face) {
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = weight;
    lf.lfCharSet = DEFAULT_CHARSET;
    // Stops at LF_FACESIZE - 1 units, so the last zero from the initializer remains as the
    // terminator.
    for (int i = 0; face[i] && i + 1 < LF_FACESIZE; ++i) lf.lfFaceName[i] = face[i];
    return lf;
}

// Doubles as the test for a supported stock index: GetStockObject and StockIndexOf rely on the
// result. When it returns false, *lf is left unset.
bool StockFont(int index, LOGFONTW* lf) {
    switch (index) {
    case SYSTEM_FONT:
    case DEVICE_DEFAULT_FONT:
        *lf = MakeFont(16, FW_BOLD, u"System");
        return true;
    case SYSTEM_FIXED_FONT:
    case OEM_FIXED_FONT:
    case ANSI_FIXED_FONT:
        *lf = MakeFont(16, FW_NORMAL, u"Fixedsys");
        return true;
    case ANSI_VAR_FONT:
    case DEFAULT_GUI_FONT:
        *lf = MakeFont(-11, FW_NORMAL, u"MS Shell Dlg");
        return true;
    default:
        return false;
    }
}

HGDIOBJ StockHandle(int index) { return reinterpret_cast<HGDIOBJ>(kStockBase + 16 * static_cast<uintptr_t>(index)); }

// The inverse of StockHandle: 0x7F0000D0 is 0xD0 = 208 past the base, and 208 / 16 gives index 13.
// A value in range but off the 16-byte step is refused. *index may be written even when the result
// is false, so use it only on success.
bool StockIndexOf(HGDIOBJ h, int* index) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v < kStockBase || v >= kCreatedBase || (v - kStockBase) % 16) return false;
    *index = static_cast<int>((v - kStockBase) / 16);
    LOGFONTW lf;
    return StockFont(*index, &lf);
}

// Takes the lock itself and stores a copy of the object. The counter is incremented first, so the
// first created handle is 0x7F100010.
HGDIOBJ Add(GdiObject object) {
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> guard(t.lock);
    const uintptr_t v = kCreatedBase + 16 * ++t.next;
    t.objects.emplace(v, object);
    return reinterpret_cast<HGDIOBJ>(v);
}

// The font selected into a device context; the system font when the DC is
// unknown or its font was deleted.
LOGFONTW FontOfDc(HDC hdc, bool* isDc) {
    HGDIOBJ selected = nullptr;
    {
        // The lock must be released before FontOf below, which takes the same mutex; holding it
        // across that call would deadlock.
        GdiTable& t = Gdi();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(hdc));
        *isDc = it != t.objects.end() && it->second.kind == ObjectKind::Dc;
        if (*isDc) selected = it->second.selected;
    }
    LOGFONTW lf;
    // For an unknown DC, selected is still null, which is neither a stock handle nor a table key,
    // so FontOf fails and the system font is used. Callers must therefore test *isDc and not the
    // returned font.
    if (!qvx::gdi::FontOf(selected, &lf)) StockFont(SYSTEM_FONT, &lf);
    return lf;
}

// Adds up the advances on a single line; line breaks get no special treatment. With the stock
// system font (height 16, base 8), "Hi" is 9 + 5 = 14 wide and 16 high. An empty string is 0 wide
// but still has the full height.
bool MeasureWide(HDC hdc, const WCHAR* s, int c, LPSIZE psizl) {
    if (c < 0 || (!s && c > 0) || !psizl) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    bool isDc;
    const LOGFONTW lf = FontOfDc(hdc, &isDc);
    if (!isDc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const qvx::gdi::Metric m = qvx::gdi::MetricOf(lf);
    LONG cx = 0;
    for (int i = 0; i < c; ++i) cx += qvx::gdi::Advance(m, s[i]);
    psizl->cx = cx;
    psizl->cy = m.height;
    return true;
}

// A template because the narrow and wide TEXTMETRIC structures share their field names and differ
// only in the type of the character fields. The values stored in those fields fit in one byte, so
// they suit both.
template <class TM>
bool FillMetrics(HDC hdc, TM* tm) {
    if (!tm) return false;
    bool isDc;
    const LOGFONTW lf = FontOfDc(hdc, &isDc);
    if (!isDc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const qvx::gdi::Metric m = qvx::gdi::MetricOf(lf);
    // Fields not assigned below, such as tmOverhang, are reported as zero.
    memset(tm, 0, sizeof(*tm));
    tm->tmHeight = m.height;
    tm->tmAscent = m.ascent;
    tm->tmDescent = m.descent;
    tm->tmInternalLeading = m.internalLeading;
    tm->tmExternalLeading = m.externalLeading;
    tm->tmAveCharWidth = m.base;
    // Has to match the widest case in Advance, the capitals M and W.
    tm->tmMaxCharWidth = m.base + 3;
    // A weight of 0 means "don't care" in a LOGFONT, so the normal weight is reported for it.
    tm->tmWeight = lf.lfWeight ? lf.lfWeight : FW_NORMAL;
    tm->tmDigitizedAspectX = kPixelsPerInch;
    tm->tmDigitizedAspectY = kPixelsPerInch;
    tm->tmFirstChar = 0x20;
    tm->tmLastChar = 0xFF;
    tm->tmDefaultChar = '?';
    tm->tmBreakChar = 0x20;
    tm->tmItalic = lf.lfItalic;
    tm->tmUnderlined = lf.lfUnderline;
    tm->tmStruckOut = lf.lfStrikeOut;
    tm->tmCharSet = lf.lfCharSet;
    return true;
}

LOGFONTW WideFont(const LOGFONTA& a) {
    LOGFONTW w;
    // Both LOGFONT versions have the same layout up to the face name, so that part is copied as
    // one block and only the name is converted.
    memcpy(&w, &a, offsetof(LOGFONTA, lfFaceName));
    memset(w.lfFaceName, 0, sizeof(w.lfFaceName));
    // strnlen keeps the read inside the array when the caller's name fills it without a
    // terminator.
    const std::u16string face = qvx::Utf8ToUtf16(a.lfFaceName, strnlen(a.lfFaceName, LF_FACESIZE));
    for (size_t i = 0; i < face.size() && i + 1 < LF_FACESIZE; ++i) w.lfFaceName[i] = face[i];
    return w;
}

}  // namespace

namespace qvx {
namespace gdi {

Metric MetricOf(const LOGFONTW& lf) {
    Metric m{};
    LONG em;
    // A negative height is the em size and the leading is added to it; a positive one is the whole
    // cell and the leading is taken out of it; zero means a cell of 16. Height -11 gives leading
    // 2, height 13, descent 2 and ascent 11, while height 16 gives leading 2 and em 14.
    if (lf.lfHeight < 0) {
        em = -lf.lfHeight;
        m.internalLeading = em / 5;
    } else {
        const LONG cell = lf.lfHeight > 0 ? lf.lfHeight : 16;
        m.internalLeading = cell / 6;
        em = cell - m.internalLeading;
    }
    m.height = em + m.internalLeading;
    m.externalLeading = 0;
    m.descent = m.height / 5;
    m.ascent = m.height - m.descent;
    // Six elevenths of the em, rounded to nearest by the added 5: em 11 gives 71 / 11 = 6, em 14
    // gives 89 / 11 = 8.
    m.base = (em * 6 + 5) / 11;
    // The narrowest letters are base - 3 wide, so a floor of 4 keeps every advance at 1 or more.
    if (m.base < 4) m.base = 4;
    return m;
}

// Only the ASCII letters vary; digits, spaces, punctuation and other units take the base width.
// Changing an offset here also changes the average in BaseUnitsOf and the maximum in FillMetrics.
LONG Advance(const Metric& m, WCHAR c) {
    if (c >= u'A' && c <= u'Z') {
        if (c == u'I') return m.base - 3;
        if (c == u'M' || c == u'W') return m.base + 3;
        return m.base + 1;
    }
    if (c >= u'a' && c <= u'z') {
        if (c == u'i' || c == u'j' || c == u'l') return m.base - 3;
        return m.base - 1;
    }
    return m.base;
}

// Copies the font out, so the result stays valid after the handle is deleted. Stock handles are
// answered without the lock; for others it is taken here, so the caller must not hold it. A device
// context handle gives false.
bool FontOf(HGDIOBJ hFont, LOGFONTW* lf) {
    int index;
    if (StockIndexOf(hFont, &index)) return StockFont(index, lf);
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(hFont));
    if (it == t.objects.end() || it->second.kind != ObjectKind::Font) return false;
    *lf = it->second.font;
    return true;
}

void BaseUnitsOf(const LOGFONTW& lf, int* x, int* y) {
    static const char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const Metric m = MetricOf(lf);
    LONG cx = 0;
    // Over the 52 letters the offsets in Advance add up to -6, so the rounded average comes out as
    // the base width: for base 6, 306 + 26 = 332, and 332 / 52 = 6.
    for (int i = 0; i < 52; ++i) cx += Advance(m, kLetters[i]);
    *x = static_cast<int>((cx + 26) / 52);
    *y = static_cast<int>(m.height);
}

}  // namespace gdi
}  // namespace qvx

extern "C" {

// Each call adds a new table entry, which lasts until ReleaseDC. The window is checked but not
// remembered, and null is accepted. The stock system font starts out selected, so the first
// SelectObject has a handle to return.
HDC WINAPI GetDC(HWND hWnd) try {
    if (hWnd && !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    GdiObject dc{ObjectKind::Dc, {}, StockHandle(SYSTEM_FONT)};
    return static_cast<HDC>(Add(dc));
} catch (const std::bad_alloc&) { return QvxNoMemory<HDC>(nullptr); }

// The window argument is ignored. Releasing the same handle twice returns 0 the second time, and
// the selected font is left alone.
int WINAPI ReleaseDC(HWND, HDC hDC) try {
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(hDC));
    if (it == t.objects.end() || it->second.kind != ObjectKind::Dc) return 0;
    t.objects.erase(it);
    return 1;
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

int WINAPI GetDeviceCaps(HDC hdc, int index) try {
    {
        // The lock covers only the check that the handle is a live device context; the answers
        // themselves are constants.
        GdiTable& t = Gdi();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(hdc));
        if (it == t.objects.end() || it->second.kind != ObjectKind::Dc) return 0;
    }
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return kPixelsPerInch;
    case HORZRES: return 1024;
    case VERTRES: return 768;
    case BITSPIXEL: return 32;
    default: return 0;
    }
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lplf) try {
    if (!lplf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiObject font{ObjectKind::Font, *lplf, nullptr};
    // The caller's name may fill the whole array; GetObjectA later reads the stored name as a
    // terminated string.
    font.font.lfFaceName[LF_FACESIZE - 1] = 0;
    return static_cast<HFONT>(Add(font));
} catch (const std::bad_alloc&) { return QvxNoMemory<HFONT>(nullptr); }

HFONT WINAPI CreateFontIndirectA(const LOGFONTA* lplf) try {
    if (!lplf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const LOGFONTW w = WideFont(*lplf);
    return CreateFontIndirectW(&w);
} catch (const std::bad_alloc&) { return QvxNoMemory<HFONT>(nullptr); }

HFONT WINAPI CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                         DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision,
                         DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName) try {
    LOGFONTW lf{};
    lf.lfHeight = cHeight;
    lf.lfWidth = cWidth;
    lf.lfEscapement = cEscapement;
    lf.lfOrientation = cOrientation;
    lf.lfWeight = cWeight;
    lf.lfItalic = static_cast<BYTE>(bItalic);
    lf.lfUnderline = static_cast<BYTE>(bUnderline);
    lf.lfStrikeOut = static_cast<BYTE>(bStrikeOut);
    lf.lfCharSet = static_cast<BYTE>(iCharSet);
    lf.lfOutPrecision = static_cast<BYTE>(iOutPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(iClipPrecision);
    lf.lfQuality = static_cast<BYTE>(iQuality);
    lf.lfPitchAndFamily = static_cast<BYTE>(iPitchAndFamily);
    // A null face name skips the loop and leaves the name empty.
    for (int i = 0; pszFaceName && pszFaceName[i] && i + 1 < LF_FACESIZE; ++i) lf.lfFaceName[i] = pszFaceName[i];
    return CreateFontIndirectW(&lf);
} catch (const std::bad_alloc&) { return QvxNoMemory<HFONT>(nullptr); }

HFONT WINAPI CreateFontA(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                         DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision,
                         DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily, LPCSTR pszFaceName) try {
    const std::u16string face = qvx::Utf8ToUtf16(pszFaceName);
    return CreateFontW(cHeight, cWidth, cEscapement, cOrientation, cWeight, bItalic, bUnderline, bStrikeOut, iCharSet,
                       iOutPrecision, iClipPrecision, iQuality, iPitchAndFamily, face.c_str());
} catch (const std::bad_alloc&) { return QvxNoMemory<HFONT>(nullptr); }

// Only the stock fonts are supported; an index for another stock object, such as a brush, gives
// null.
HGDIOBJ WINAPI GetStockObject(int i) try {
    LOGFONTW lf;
    return StockFont(i, &lf) ? StockHandle(i) : nullptr;
} catch (const std::bad_alloc&) { return QvxNoMemory<HGDIOBJ>(nullptr); }

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) try {
    LOGFONTW lf;
    // Must run before the lock is taken below, since FontOf locks the same mutex. It also limits
    // selection to fonts.
    if (!qvx::gdi::FontOf(h, &lf)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(hdc));
    if (it == t.objects.end() || it->second.kind != ObjectKind::Dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The previous handle goes back to the caller, who can select it again later. The DC keeps
    // only the handle, so if that font is deleted, FontOfDc falls back to the system font.
    HGDIOBJ old = it->second.selected;
    it->second.selected = h;
    return old;
} catch (const std::bad_alloc&) { return QvxNoMemory<HGDIOBJ>(nullptr); }

// Deleting a stock font succeeds and does nothing. Device contexts are refused here, because they
// end through ReleaseDC.
BOOL WINAPI DeleteObject(HGDIOBJ ho) try {
    int index;
    if (StockIndexOf(ho, &index)) return TRUE;
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(ho));
    if (it == t.objects.end() || it->second.kind != ObjectKind::Font) return FALSE;
    t.objects.erase(it);
    return TRUE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv) try {
    LOGFONTW lf;
    if (!qvx::gdi::FontOf(h, &lf)) return 0;
    if (!pv) return static_cast<int>(sizeof(LOGFONTW));
    // A short buffer gets only the first c bytes of the structure, and the result is the number of
    // bytes copied. A null buffer was answered above with the size needed.
    const int n = c < static_cast<int>(sizeof(LOGFONTW)) ? c : static_cast<int>(sizeof(LOGFONTW));
    if (n <= 0) return 0;
    memcpy(pv, &lf, static_cast<size_t>(n));
    return n;
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

int WINAPI GetObjectA(HANDLE h, int c, LPVOID pv) try {
    LOGFONTW lf;
    if (!qvx::gdi::FontOf(h, &lf)) return 0;
    if (!pv) return static_cast<int>(sizeof(LOGFONTA));
    LOGFONTA a;
    memcpy(&a, &lf, offsetof(LOGFONTW, lfFaceName));
    memset(a.lfFaceName, 0, sizeof(a.lfFaceName));
    const std::string face = qvx::Utf16ToUtf8(lf.lfFaceName);
    // At most LF_FACESIZE - 1 bytes are copied over the zeroed array, so the name stays
    // terminated.
    memcpy(a.lfFaceName, face.data(), face.size() < LF_FACESIZE ? face.size() : LF_FACESIZE - 1);
    const int n = c < static_cast<int>(sizeof(LOGFONTA)) ? c : static_cast<int>(sizeof(LOGFONTA));
    if (n <= 0) return 0;
    memcpy(pv, &a, static_cast<size_t>(n));
    return n;
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl) try {
    return MeasureWide(hdc, lpString, c, psizl) ? TRUE : FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI GetTextExtentPoint32A(HDC hdc, LPCSTR lpString, int c, LPSIZE psizl) try {
    // The length is checked before the cast to size_t, which would turn a negative value into a
    // huge one. MeasureWide checks psizl.
    if (c < 0 || (!lpString && c > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string wide = qvx::Utf8ToUtf16(lpString, static_cast<size_t>(c));
    // The width counts converted units, not bytes: a two-byte UTF-8 letter that becomes one UTF-16
    // unit is one advance.
    return MeasureWide(hdc, wide.data(), static_cast<int>(wide.size()), psizl) ? TRUE : FALSE;
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm) try { return FillMetrics(hdc, lptm) ? TRUE : FALSE; } catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }
BOOL WINAPI GetTextMetricsA(HDC hdc, LPTEXTMETRICA lptm) try { return FillMetrics(hdc, lptm) ? TRUE : FALSE; } catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

// Counts created fonts and open device contexts together; stock fonts are not in the table and do
// not count.
LONG WINAPI QvxLiveGdiObjectCount(void) try {
    GdiTable& t = Gdi();
    std::lock_guard<std::mutex> guard(t.lock);
    return static_cast<LONG>(t.objects.size());
} catch (const std::bad_alloc&) { return QvxNoMemory<LONG>(0); }

}  // extern "C"
