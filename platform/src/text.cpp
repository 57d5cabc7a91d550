// UTF-8 / UTF-16 conversion and case folding for names.
#include "text.h"

#include <string.h>
#include <wctype.h>

namespace qvx {

namespace {

// Picks the shortest UTF-8 form for cp, each trailing byte carrying six bits. U+20AC takes the
// three-byte branch and gives E2 82 AC. Callers pass no surrogates, because Utf16ToUtf8 replaces
// them first.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

size_t Length(const WCHAR* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

}  // namespace

std::string Utf16ToUtf8(const WCHAR* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t c = s[i];
        // The i + 1 < n test comes before s[i + 1] is read, so a high surrogate in the last
        // position falls through to the replacement branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Joins the two ten-bit halves: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf16ToUtf8(const WCHAR* s) { return Utf16ToUtf8(s, Length(s)); }

std::u16string Utf8ToUtf16(const char* s, size_t n) {
    std::u16string out;
    out.reserve(n);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        char32_t cp;
        size_t extra;
        if (b < 0x80) {
            cp = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            extra = 3;
        } else {
            out += u'\xFFFD';
            ++i;
            continue;
        }
        // The last trailing byte must lie inside the input; a sequence cut off by the end counts
        // as ill-formed and its missing bytes are not read.
        bool ok = i + extra < n;
        for (size_t k = 1; ok && k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Smallest code point allowed for each count of trailing bytes, which rejects overlong
        // forms: C0 80 decodes to 0, below 0x80.
        static const char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += u'\xFFFD';
            // Skip only the lead byte, so a valid character right after a broken one survives. C0
            // 80 therefore yields two U+FFFD.
            ++i;
            continue;
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(const char* s) { return s ? Utf8ToUtf16(s, strlen(s)) : std::u16string(); }

char16_t FoldCase(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    // Surrogate halves pass through unchanged, since one half has no case of its own.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    wint_t u = towupper(static_cast<wint_t>(c));
    // An upper-case form that does not fit in one unit is dropped in favour of the original.
    return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

int CompareNoCase(const std::u16string& a, const std::u16string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
        // The order is that of folded unit values, not a linguistic one; a string that is a prefix
        // of the other sorts first.
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

template <class String, class Char>
static DWORD CopyOutImpl(const String& s, Char* buffer, DWORD cch) {
    if (!buffer || cch == 0) return 0;
    // Strictly less, because the terminator needs a unit too: "abc" with cch 3 stores "ab" and
    // returns 3, while cch 4 stores it whole and also returns 3.
    if (s.size() < cch) {
        for (size_t i = 0; i < s.size(); ++i) buffer[i] = s[i];
        buffer[s.size()] = 0;
        return static_cast<DWORD>(s.size());
    }
    for (DWORD i = 0; i + 1 < cch; ++i) buffer[i] = s[i];
    buffer[cch - 1] = 0;
    return cch;
}

DWORD CopyOut(const std::u16string& s, LPWSTR buffer, DWORD cch) { return CopyOutImpl(s, buffer, cch); }
DWORD CopyOut(const std::string& s, LPSTR buffer, DWORD cch) { return CopyOutImpl(s, buffer, cch); }

}  // namespace qvx
