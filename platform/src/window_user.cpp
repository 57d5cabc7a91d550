// Message boxes and help requests (answered by host hooks), string-table
// resources, and the narrow / UTF-16 conversions.
#include <string.h>

#include <mutex>

#include "nomemory.h"
#include "qvx_window_hooks.h"
#include "text.h"
#include "window_internal.h"

namespace {

// Passes message boxes and help requests to handlers registered by the host, reads string-table
// resources, and converts between UTF-8 and UTF-16. Wide calls are converted to UTF-8 and then
// share one path with the narrow ones. Each handler is stored with its context under one lock,
// copied out together, and called after the lock is released, so a handler may open another box or
// register a new handler. Without a handler, a box answers with its default button and a help
// request reports success.
struct Hooks {
    std::mutex lock;
    QvxMessageBoxHandler messageBox = nullptr;
    void* messageBoxContext = nullptr;
    QvxHelpHandler help = nullptr;
    void* helpContext = nullptr;
};

// Never freed, so the hooks can still be reached while static destructors run at exit.
Hooks& TheHooks() {
    static Hooks* hooks = new Hooks;
    return *hooks;
}

// The answer of a box nobody looks at: its default button.
int DefaultAnswer(UINT uType) {
    static const int kButtons[][3] = {
        {IDOK, 0, 0},                   // MB_OK
        {IDOK, IDCANCEL, 0},            // MB_OKCANCEL
        {IDABORT, IDRETRY, IDIGNORE},   // MB_ABORTRETRYIGNORE
        {IDYES, IDNO, IDCANCEL},        // MB_YESNOCANCEL
        {IDYES, IDNO, 0},               // MB_YESNO
        {IDRETRY, IDCANCEL, 0},         // MB_RETRYCANCEL
        {IDCANCEL, IDTRYAGAIN, IDCONTINUE},
    };
    const UINT type = uType & MB_TYPEMASK;
    // An unknown box type has no row in the table and is answered like a plain OK box.
    if (type >= sizeof(kButtons) / sizeof(kButtons[0])) return IDOK;
    // The default-button bits become a column number: MB_DEFBUTTON2 is 0x100, which gives 1.
    const UINT index = (uType & MB_DEFMASK) >> 8;
    const int answer = index < 3 ? kButtons[type][index] : 0;
    // A zero marks a button the box does not have, and the first button is used instead. MB_YESNO
    // with MB_DEFBUTTON2 answers IDNO, but with MB_DEFBUTTON3 it answers IDYES.
    return answer ? answer : kButtons[type][0];
}

int ShowBox(HWND hWnd, const char* text, const char* caption, UINT uType) {
    QvxMessageBoxHandler handler;
    void* context;
    {
        Hooks& h = TheHooks();
        std::lock_guard<std::mutex> guard(h.lock);
        handler = h.messageBox;
        context = h.messageBoxContext;
    }
    if (!handler) return DefaultAnswer(uType);
    // A null text becomes an empty string, while a null caption is passed on as null, so the
    // handler has to accept that.
    return handler(context, hWnd, text ? text : "", caption, uType);
}

BOOL AskHelp(HWND hWnd, const char* file, UINT uCommand, ULONG_PTR dwData) {
    QvxHelpHandler handler;
    void* context;
    {
        Hooks& h = TheHooks();
        std::lock_guard<std::mutex> guard(h.lock);
        handler = h.help;
        context = h.helpContext;
    }
    // The file name may be null here and is handed on unchanged.
    return handler ? handler(context, hWnd, file, uCommand, dwData) : TRUE;
}

// The string-table entry uID: strings live in blocks of 16, resource name
// (uID / 16) + 1, each a length and that many UTF-16 units.
bool FindString(HINSTANCE hInstance, UINT uID, const BYTE** text, WORD* length) {
    // String 37 is in block (37 >> 4) + 1 = 3, at position 37 & 15 = 5.
    HRSRC hRes = FindResourceW(hInstance, MAKEINTRESOURCEW((uID >> 4) + 1), MAKEINTRESOURCEW(6));
    if (!hRes) return false;
    const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(hInstance, hRes)));
    const DWORD cb = SizeofResource(hInstance, hRes);
    if (!p) return false;
    DWORD pos = 0;
    // Entries differ in length and there is no index, so the ones before the wanted entry must be
    // stepped over one by one. Each length and each text is checked against the resource size
    // first, so a truncated block gives false and is not read past its end.
    for (UINT i = 0; i <= (uID & 15); ++i) {
        WORD n;
        if (pos + sizeof(WORD) > cb) return false;
        memcpy(&n, p + pos, sizeof(WORD));
        pos += sizeof(WORD);
        if (pos + DWORD(n) * sizeof(WORD) > cb) return false;
        if (i == (uID & 15)) {
            *text = p + pos;
            *length = n;
            // A zero length marks an unused slot, so an empty string counts as not found.
            return n != 0;
        }
        pos += DWORD(n) * sizeof(WORD);
    }
    return false;
}

// n counts UTF-16 units, not bytes. Copying bytes avoids any need for p to be aligned.
std::u16string WideOf(const BYTE* p, WORD n) {
    std::u16string s(n, u'\0');
    memcpy(&s[0], p, n * sizeof(WORD));
    return s;
}

// The accepted code pages are all handled as UTF-8, the ANSI and OEM ones included; others make
// the conversions fail with ERROR_INVALID_PARAMETER.
bool KnownCodePage(UINT cp) {
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_MACCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

}  // namespace

extern "C" {

// A null handler brings back the default answers. A box that has already copied the old pair can
// still call the old handler after this returns, so its context must outlive such calls.
void WINAPI QvxSetMessageBoxHandler(QvxMessageBoxHandler pfnHandler, void* pContext) try {
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> guard(h.lock);
    h.messageBox = pfnHandler;
    h.messageBoxContext = pContext;
} catch (const std::bad_alloc&) { QvxNoMemory(); }

void WINAPI QvxSetHelpHandler(QvxHelpHandler pfnHandler, void* pContext) try {
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> guard(h.lock);
    h.help = pfnHandler;
    h.helpContext = pContext;
} catch (const std::bad_alloc&) { QvxNoMemory(); }

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) try {
    return ShowBox(hWnd, lpText, lpCaption, uType);
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) try {
    const std::string text = qvx::Utf16ToUtf8(lpText);
    const std::string caption = qvx::Utf16ToUtf8(lpCaption);
    // The converted strings live only until this call returns, so a handler that needs them later
    // must copy them. The caption's null is kept, because the converted string could not show it.
    return ShowBox(hWnd, text.c_str(), lpCaption ? caption.c_str() : nullptr, uType);
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

BOOL WINAPI WinHelpA(HWND hWndMain, LPCSTR lpszHelp, UINT uCommand, ULONG_PTR dwData) try {
    return AskHelp(hWndMain, lpszHelp, uCommand, dwData);
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

BOOL WINAPI WinHelpW(HWND hWndMain, LPCWSTR lpszHelp, UINT uCommand, ULONG_PTR dwData) try {
    const std::string file = qvx::Utf16ToUtf8(lpszHelp);
    return AskHelp(hWndMain, lpszHelp ? file.c_str() : nullptr, uCommand, dwData);
} catch (const std::bad_alloc&) { return QvxNoMemory<BOOL>(FALSE); }

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) try {
    if (!lpBuffer) return 0;
    const BYTE* text = nullptr;
    WORD n = 0;
    const bool found = FindString(hInstance, uID, &text, &n);
    // With size 0 the buffer is treated as a place for a pointer. The text is not terminated, so
    // the caller must use the returned length.
    if (cchBufferMax == 0) {
        // The caller gets a read-only pointer to the (unterminated) string.
        *reinterpret_cast<const BYTE**>(lpBuffer) = found ? text : nullptr;
        return found ? n : 0;
    }
    if (cchBufferMax < 0) return 0;
    // Cleared first, so a missing string leaves an empty one in the buffer.
    lpBuffer[0] = 0;
    if (!found) return 0;
    // One unit is kept for the terminator: a buffer of 5 takes at most 4 units, and a buffer of 1
    // gets only the terminator.
    const int copied = n < cchBufferMax - 1 ? n : cchBufferMax - 1;
    memcpy(lpBuffer, text, static_cast<size_t>(copied) * sizeof(WCHAR));
    lpBuffer[copied] = 0;
    return copied;
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) try {
    // Unlike LoadStringW, size 0 has no pointer form here and simply returns 0.
    if (!lpBuffer || cchBufferMax <= 0) return 0;
    lpBuffer[0] = 0;
    const BYTE* text = nullptr;
    WORD n = 0;
    if (!FindString(hInstance, uID, &text, &n)) return 0;
    const std::u16string wide = WideOf(text, n);
    std::string narrow = qvx::Utf16ToUtf8(wide.data(), wide.size());
    size_t copied = narrow.size();
    if (copied > static_cast<size_t>(cchBufferMax - 1)) {
        // narrow[copied] is the first byte left out; while it is a UTF-8 continuation byte, the
        // cut moves back. For bytes 61 C3 A9 and a buffer of 3, the cut moves from 2 to 1 and only
        // "a" is kept.
        copied = static_cast<size_t>(cchBufferMax - 1);
        // Never cut a character in two.
        while (copied > 0 && (static_cast<unsigned char>(narrow[copied]) & 0xC0) == 0x80) --copied;
    }
    memcpy(lpBuffer, narrow.data(), copied);
    lpBuffer[copied] = 0;
    return static_cast<int>(copied);
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) try {
    if (!KnownCodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted and counted too; with an explicit length, the output is
    // terminated only if the input contains the zero.
    const size_t cb = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const std::u16string wide = qvx::Utf8ToUtf16(lpMultiByteStr, cb);
    // Strict mode converts the result back and compares it with the input, so bytes that do not
    // survive the round trip are refused. It runs before the size query, which therefore fails on
    // such input as well.
    if ((dwFlags & MB_ERR_INVALID_CHARS) &&
        qvx::Utf16ToUtf8(wide.data(), wide.size()) != std::string(lpMultiByteStr, cb)) {
        SetLastError(1113L);   // ERROR_NO_UNICODE_TRANSLATION
        return 0;
    }
    if (cchWideChar == 0) return static_cast<int>(wide.size());
    // Nothing is written when the buffer is too small.
    if (wide.size() > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (!wide.empty()) memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(WCHAR));
    return static_cast<int>(wide.size());
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                               int cbMultiByte, LPCSTR, LPBOOL lpUsedDefaultChar) try {
    if (!KnownCodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[n]) ++n;
        // Counts the terminator, so "ab" with length -1 gives n = 3.
        ++n;
    } else {
        n = static_cast<size_t>(cchWideChar);
    }
    const std::string narrow = qvx::Utf16ToUtf8(lpWideCharStr, n);
    // Cleared even for size queries and short buffers, since no default character is ever
    // substituted here.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    if (cbMultiByte == 0) return static_cast<int>(narrow.size());
    if (narrow.size() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    return static_cast<int>(narrow.size());
} catch (const std::bad_alloc&) { return QvxNoMemory<int>(0); }

}  // extern "C"
