#include "tools/host/Report.h"

#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace host {

namespace {
Verbosity g_verbosity = Verbosity::Normal;
}

void SetVerbosity(Verbosity v) { g_verbosity = v; }
Verbosity GetVerbosity() { return g_verbosity; }

int Fail(const std::string& text) {
    fprintf(stderr, "qvxhost: %s\n", text.c_str());
    return 1;
}

void Warn(const std::string& text) {
    if (g_verbosity != Verbosity::Quiet) fprintf(stderr, "qvxhost: warning: %s\n", text.c_str());
}

int UsageError(const std::string& text) {
    fprintf(stderr, "qvxhost: %s\nTry 'qvxhost --help' for usage.\n", text.c_str());
    return 2;
}

std::string HrText(HRESULT hr) {
    char s[16];
    snprintf(s, sizeof(s), "0x%08X", unsigned(hr));
    return s;
}

std::string HrWhy(HRESULT hr) {
    const char* why = nullptr;
    switch (hr) {
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
    case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND):
    case STG_E_FILENOTFOUND: why = "no such file"; break;
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED): why = "access denied"; break;
    case STG_E_MEDIUMFULL: why = "disk full"; break;
    case E_OUTOFMEMORY: why = "out of memory"; break;
    default: break;
    }
    return why ? std::string(why) + " (" + HrText(hr) + ")" : HrText(hr);
}

// CHARS_IN_GUID counts the terminator, hence the loop's end one short of it. The text is plain
// ASCII, so narrowing each character loses nothing.
std::string GuidText(REFGUID guid) {
    OLECHAR wide[CHARS_IN_GUID];
    StringFromGUID2(guid, wide, CHARS_IN_GUID);
    std::string text;
    for (int i = 0; i < CHARS_IN_GUID - 1; ++i) text += char(wide[i]);
    return text;
}

bool ParseGuid(const std::string& s, GUID* pGuid) {
    // The exact length keeps the copy below within wide, and the brace keeps out names that
    // CLSIDFromString could look up as a ProgID.
    if (s.size() != CHARS_IN_GUID - 1 || s[0] != '{') return false;
    WCHAR wide[CHARS_IN_GUID];
    for (int i = 0; i < CHARS_IN_GUID - 1; ++i) wide[i] = WCHAR(static_cast<unsigned char>(s[size_t(i)]));
    wide[CHARS_IN_GUID - 1] = 0;
    return CLSIDFromString(wide, pGuid) == S_OK;
}

std::string Narrow(const WCHAR* s) {
    if (!s) return std::string();
    // Length -1 makes the count include the terminator: 1 means an empty string and 0 a failure,
    // and both return empty text.
    const int cb = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 1) return std::string();
    std::string out(size_t(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, &out[0], cb, nullptr, nullptr);
    out.resize(size_t(cb) - 1);
    return out;
}

namespace {
// Continuation bytes after a UTF-8 lead byte; -1 for a byte that cannot lead.
int TrailBytes(unsigned char b) {
    if (b < 0x80) return 0;
    if ((b & 0xE0) == 0xC0) return 1;
    if ((b & 0xF0) == 0xE0) return 2;
    if ((b & 0xF8) == 0xF0) return 3;
    return -1;
}
}  // namespace

bool Widen(const std::string& s, std::vector<WCHAR>* pOut) {
    pOut->clear();
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const int cTrail = TrailBytes(b);
        // Rejects a sequence cut off by the end of the string. After a false return *pOut may hold
        // a partial, unterminated result.
        if (cTrail < 0 || i + size_t(cTrail) >= s.size()) return false;
        // Keeps the payload bits of the lead byte. For E2 82 AC, cTrail is 2 and the mask 0x0F: c
        // starts as 2, becomes 0x82, then 0x20AC.
        uint32_t c = cTrail == 0 ? b : b & (0x3F >> cTrail);
        for (int k = 1; k <= cTrail; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + size_t(k)]);
            if ((t & 0xC0) != 0x80) return false;
            c = c << 6 | (t & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values
        // past the Unicode range and encoded surrogates.
        if (c < kMin[cTrail] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            // A surrogate pair carries 10 bits in each half: 0x1F600 less 0x10000 is 0xF600,
            // giving 0xD83D and 0xDE00.
            pOut->push_back(WCHAR(0xD800 + ((c - 0x10000) >> 10)));
            pOut->push_back(WCHAR(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            pOut->push_back(WCHAR(c));
        }
        i += size_t(cTrail) + 1;
    }
    pOut->push_back(0);
    return true;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const int cTrail = TrailBytes(b);
    if (cTrail <= 0) return cTrail == 0 ? 1 : 0;
    if (i + size_t(cTrail) >= s.size()) return 0;
    uint32_t c = b & (0x3F >> cTrail);
    for (int k = 1; k <= cTrail; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + size_t(k)]);
        if ((t & 0xC0) != 0x80) return 0;
        c = c << 6 | (t & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[cTrail] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return size_t(cTrail) + 1;
}

std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = Utf8Length(s, i);
        if (n == 0 || c < 0x20) {
            // Control characters, and each byte that is not part of
            // well-formed UTF-8, as \u00XX with the byte's value.
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out + "\"";
}

std::string NumberText(double v) {
    char s[32];
    // 17 significant digits are enough for any finite double, while 0.1 already stops at 6. A NaN
    // never compares equal and runs through every round.
    for (int digits = 6; digits <= 17; ++digits) {
        snprintf(s, sizeof(s), "%.*g", digits, v);
        if (strtod(s, nullptr) == v) break;
    }
    return s;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string RegistryInUse() {
#if defined(_WIN32)
    return std::string();
#else
    const char* path = getenv("QVX_REGISTRY_FILE");
    // An empty variable counts as unset. The leading space lets callers append the text directly.
    return path && *path ? std::string(" (registry: ") + path + ")" : std::string(" (the per-user registry)");
#endif
}

#if defined(_WIN32)
const char kContainerModuleFile[] = "QvxContainerDMO.dll";
const char kSampleModuleFile[] = "QvxSampleDmos.dll";
#else
const char kContainerModuleFile[] = "QvxContainerDMO.so";
const char kSampleModuleFile[] = "QvxSampleDmos.so";
#endif

std::string ModuleHint(const char* file) {
    char self[PATH_MAX];
    const DWORD n = GetModuleFileNameA(nullptr, self, PATH_MAX);
    if (n == 0 || n >= PATH_MAX) return file;
    std::string dir(self, n);
    dir.erase(dir.find_last_of('/') + 1);
    // Beside the build's programs, or in an installed tree's module folder.
    for (const char* under : {"../", "../lib/qvxcontainerdmo/"}) {
        char resolved[PATH_MAX];
        if (realpath((dir + under + file).c_str(), resolved)) return resolved;
    }
    return file;
}

std::string LoaderText(const std::string& path) {
    if (path.empty()) return std::string();
    HMODULE h = LoadLibraryA(path.c_str());
    if (h) {
        FreeLibrary(h);
        return std::string();
    }
    const DWORD err = GetLastError();
    char text[1024];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                             sizeof(text), nullptr);
    // The system's texts end in a line break.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
    std::string s = n ? std::string(text, n) : "error " + std::to_string(err);
    return s;
}

int CreationFailure(const std::string& what, const char* file, HRESULT hr, const std::string& registeredModule) {
    const std::string module = file ? ModuleHint(file) : registeredModule;
    const std::string run = module.empty() ? "register its module with qvxregsvr" : "run qvxregsvr " + module;
    switch (hr) {
    case REGDB_E_CLASSNOTREG:
        return Fail(what + " is not registered: " + run + RegistryInUse());
    case CLASS_E_CLASSNOTAVAILABLE:
        return Fail(what + " is registered to a module that does not provide it: " + run + RegistryInUse());
    case HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND):
    case CO_E_ERRORINDLL: {
        const std::string loaded = registeredModule.empty() ? module : registeredModule;
        const std::string why = LoaderText(loaded);
        if (!why.empty())
            return Fail(what + ": the registered module " + loaded + " cannot be loaded: " + why + " (" + HrText(hr) +
                        ")" + RegistryInUse());
        return Fail(what + ": the registered module cannot be loaded (" + HrText(hr) + "): build it and " + run +
                    RegistryInUse());
    }
    default:
        return Fail("cannot create " + what + ": " + HrText(hr));
    }
}

// These are the codes that CreationFailure explains with a registration hint; keep both lists in
// step.
bool IsCreationFailure(HRESULT hr) {
    return hr == REGDB_E_CLASSNOTREG || hr == CLASS_E_CLASSNOTAVAILABLE ||
           hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || hr == CO_E_ERRORINDLL;
}

}  // namespace host
