// The registry-script registrar: parses a whole script into a tree first, so
// that a malformed script changes nothing, then walks the tree against the
// registry.
#include "support/Registrar.h"

#include <new>
#include <vector>

namespace {

// Turns the bytes of a registry script into registry changes, and finds a module's path and
// embedded script to feed that process. Text passes through Decode, Substitute, Tokenize and
// Parser in that order, each handing a complete result to the next. The resulting Root and Node
// trees go to either Register or Unregister, which recurse in step with the nested keys.
// Replacement happens before tokens are cut, so an inserted value can affect how the script is
// split; QvxUpdateRegistryFromResource therefore doubles quotes in the path it inserts.
typedef std::basic_string<WCHAR> WString;

constexpr size_t kMaxKeyName = 255;
// Bounds the recursion of ParseBody, and through it that of Register and Unregister, which go as
// deep as the parsed tree.
constexpr int kMaxDepth = 64;

enum class Mark { kNone, kNoRemove, kForceRemove };

// One entry of a body. Values leave mark, children and keepsPath at their defaults, since
// ParseBody sets those for keys alone.
struct Node {
    bool isValue = false;  // a "val" line; otherwise a key
    Mark mark = Mark::kNone;
    WString name;
    bool hasData = false;  // a value always has data; a key when "= s" follows
    WString data;
    std::vector<Node> children;
    bool keepsPath = false;  // unmarked key with a NoRemove key below it
};

struct Root {
    HKEY hKey;
    std::vector<Node> children;
};

struct Token {
    WString text;
    bool quoted;
};

bool IsSpace(WCHAR c) { return c == OLESTR(' ') || c == OLESTR('\t') || c == OLESTR('\r') || c == OLESTR('\n'); }

// Folds ASCII letters only, so keyword matching does not depend on the locale.
WCHAR Upper(WCHAR c) { return (c >= OLESTR('a') && c <= OLESTR('z')) ? WCHAR(c - OLESTR('a') + OLESTR('A')) : c; }

bool SameNoCase(const WString& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (Upper(a[i]) != Upper(WCHAR(static_cast<unsigned char>(b[i])))) return false;
    // Both strings must end together, so "HKC" does not match "HKCU".
    return i == a.size() && !b[i];
}

// UTF-8 to UTF-16; false on a malformed sequence.
bool Decode(const char* p, size_t n, WString* out) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n;) {
        unsigned long cp;
        size_t extra;
        if (s[i] < 0x80) {
            cp = s[i];
            extra = 0;
        } else if ((s[i] & 0xE0) == 0xC0) {
            // The lead byte's mask keeps its payload bits, and extra is the number of continuation
            // bytes, each adding six more bits below.
            cp = s[i] & 0x1F;
            extra = 1;
        } else if ((s[i] & 0xF0) == 0xE0) {
            cp = s[i] & 0x0F;
            extra = 2;
        } else if ((s[i] & 0xF8) == 0xF0) {
            cp = s[i] & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is rejected here, before the loop below reads
        // past the buffer.
        if (i + extra >= n && extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Smallest code point each length may carry, indexed by extra. The bytes C0 80 give 0,
        // below 0x80, and are refused as an overlong form. Surrogates and zero are refused as
        // well, so no decoded text holds a NUL that would cut short a c_str() passed to the
        // registry.
        static const unsigned long kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) return false;
        // Above the 16-bit range the code point becomes a surrogate pair: 0x1F600 less 0x10000 is
        // 0xF600, giving 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *out += WCHAR(0xD800 + (cp >> 10));
            *out += WCHAR(0xDC00 + (cp & 0x3FF));
        } else {
            *out += WCHAR(cp);
        }
        i += extra + 1;
    }
    return true;
}

// Makes a single pass over the input and appends values to a separate string, so a percent sign
// inside an inserted value is not looked at again. When names repeat, the first matching entry
// wins.
WString Substitute(const WString& script, const QvxRegistrarReplacement* pRepl, size_t cRepl) {
    WString out;
    for (size_t i = 0; i < script.size();) {
        bool replaced = false;
        if (script[i] == OLESTR('%')) {
            for (size_t r = 0; r < cRepl && !replaced; ++r) {
                const WString name(pRepl[r].pszName);
                // A match needs the name, compared with case, and a closing percent sign within
                // the text. An empty name is skipped, which leaves "%%" as it stands.
                if (name.empty() || script.compare(i + 1, name.size(), name) != 0 ||
                    i + 1 + name.size() >= script.size() || script[i + 1 + name.size()] != OLESTR('%'))
                    continue;
                out += pRepl[r].pszValue;
                // Steps over the name and both percent signs: for "%MODULE%" that is 6 + 2 = 8
                // characters.
                i += name.size() + 2;
                replaced = true;
            }
        }
        // A percent sign that starts no known name is copied like other text, so unknown names
        // stay in the script unchanged.
        if (!replaced) out += script[i++];
    }
    return out;
}

// Cuts text into words, strings and equals signs. Braces do not end a word, so "{" and "}" need
// white space around them to count as symbols, while a braced identifier stays in one piece.
bool Tokenize(const WString& text, std::vector<Token>* tokens) {
    size_t i = 0;
    while (i < text.size()) {
        if (IsSpace(text[i])) {
            ++i;
            continue;
        }
        Token t;
        if (text[i] == OLESTR('\'')) {
            t.quoted = true;
            ++i;
            for (;;) {
                if (i >= text.size()) return false;  // unterminated
                if (text[i] == OLESTR('\'')) {
                    // A doubled quote stands for one and keeps the string open: 'it''s' yields the
                    // text it's.
                    if (i + 1 < text.size() && text[i + 1] == OLESTR('\'')) {
                        t.text += OLESTR('\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                t.text += text[i++];
            }
            // White space or the end of the text must follow a closing quote, so 'a'= is an error
            // although a bare a= is accepted.
            if (i < text.size() && !IsSpace(text[i])) return false;
        } else {
            // An equals sign is a token of its own, so that "Name=s" reads as
            // the assignment it is.
            t.quoted = false;
            if (text[i] == OLESTR('=')) {
                t.text += text[i++];
            } else {
                while (i < text.size() && !IsSpace(text[i]) && text[i] != OLESTR('=')) {
                    // A quote in the middle of a bare word is an error, not the start of a string.
                    if (text[i] == OLESTR('\'')) return false;
                    t.text += text[i++];
                }
            }
        }
        tokens->push_back(std::move(t));
    }
    return true;
}

// Recursive descent over the tokens, with m_pos as the only cursor. A failed parse may leave m_pos
// and the output partly advanced, so after false both are to be dropped. It refers to the token
// vector without copying, so the vector must outlive it.
class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens) : m_tokens(tokens) {}

    bool ParseScript(std::vector<Root>* roots) {
        while (m_pos < m_tokens.size()) {
            Root root;
            if (!ParseRootName(&root.hKey) || !Expect("{") || !ParseBody(&root.children, 1)) return false;
            roots->push_back(std::move(root));
        }
        return true;
    }

private:
    // Quoted tokens do not count as keywords, so a key called val or NoRemove can be written by
    // putting its name in quotes.
    bool AtBare(const char* word) const {
        return m_pos < m_tokens.size() && !m_tokens[m_pos].quoted && SameNoCase(m_tokens[m_pos].text, word);
    }
    bool AtSymbol(const char* symbol) const {
        // Symbols are matched exactly; "{...}" as a whole is a name.
        if (m_pos >= m_tokens.size() || m_tokens[m_pos].quoted) return false;
        const WString& t = m_tokens[m_pos].text;
        return t.size() == 1 && t[0] == WCHAR(symbol[0]);
    }
    // Consumes the token only on a match, which lets ParseBody use it as a test for optional
    // braces.
    bool Expect(const char* symbol) {
        if (!AtSymbol(symbol)) return false;
        ++m_pos;
        return true;
    }

    bool ParseRootName(HKEY* phKey) {
        static const struct {
            const char* shortName;
            const char* longName;
            HKEY hKey;
        } kRoots[] = {
            {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
            {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKU", "HKEY_USERS", HKEY_USERS},
            {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        };
        for (const auto& r : kRoots) {
            if (AtBare(r.shortName) || AtBare(r.longName)) {
                *phKey = r.hKey;
                ++m_pos;
                return true;
            }
        }
        return false;
    }

    // A key or value name: any word that is not a symbol, or a string.
    bool ParseName(WString* name, bool isKey) {
        if (m_pos >= m_tokens.size() || AtSymbol("{") || AtSymbol("}") || AtSymbol("=")) return false;
        const Token& t = m_tokens[m_pos++];
        // Names cannot be empty, so a script sets a default value through "key = s" and not
        // through "val".
        if (t.text.empty()) return false;
        // A backslash would make the registry functions treat one name as a path of several keys;
        // nesting has to be written with braces.
        if (isKey && (t.text.size() > kMaxKeyName || t.text.find(OLESTR('\\')) != WString::npos)) return false;
        *name = t.text;
        return true;
    }

    bool ParseAssignment(WString* data) {
        if (!Expect("=") || !AtBare("s")) return false;
        ++m_pos;
        if (m_pos >= m_tokens.size() || !m_tokens[m_pos].quoted) return false;
        *data = m_tokens[m_pos++].text;
        return true;
    }

    // Entries up to and including the closing brace.
    bool ParseBody(std::vector<Node>* nodes, int depth) {
        if (depth > kMaxDepth) return false;
        for (;;) {
            // Running out of tokens before the closing brace fails the whole script.
            if (m_pos >= m_tokens.size()) return false;
            if (Expect("}")) return true;
            Node node;
            if (AtBare("val")) {
                ++m_pos;
                node.isValue = true;
                node.hasData = true;
                if (!ParseName(&node.name, false) || !ParseAssignment(&node.data)) return false;
            } else {
                if (AtBare("NoRemove")) {
                    node.mark = Mark::kNoRemove;
                    ++m_pos;
                } else if (AtBare("ForceRemove")) {
                    node.mark = Mark::kForceRemove;
                    ++m_pos;
                }
                if (!ParseName(&node.name, true)) return false;
                if (AtSymbol("=")) {
                    node.hasData = true;
                    if (!ParseAssignment(&node.data)) return false;
                }
                // The children are optional: without an opening brace the condition is false at
                // once and the key stays a leaf.
                if (Expect("{") && !ParseBody(&node.children, depth + 1)) return false;
                // Children are already complete here, so the flag climbs one level per return. In
                // A { B { NoRemove C } }, C marks B and then B marks A. If B were ForceRemove, its
                // flag would stay false and A would not be kept on its account.
                for (const Node& child : node.children)
                    if (!child.isValue && (child.mark == Mark::kNoRemove || child.keepsPath))
                        node.keepsPath = node.mark == Mark::kNone;
            }
            nodes->push_back(std::move(node));
        }
    }

    const std::vector<Token>& m_tokens;
    size_t m_pos = 0;
};

HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

LONG SetString(HKEY hKey, const WString& name, const WString& data) {
    // A null name addresses the key's default value. The size is in bytes and includes the
    // terminator, as REG_SZ requires: with two-byte characters "ab" takes (2 + 1) * 2 = 6.
    return RegSetValueExW(hKey, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
}

// Works depth first in script order and stops at the first failure; entries written before it stay
// in the registry.
HRESULT Register(HKEY hParent, const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
        if (node.isValue) {
            LONG rc = SetString(hParent, node.name, node.data);
            if (rc != ERROR_SUCCESS) return FromWin32(rc);
            continue;
        }
        if (node.mark == Mark::kForceRemove) {
            LONG rc = RegDeleteTreeW(hParent, node.name.c_str());
            // A missing key is the normal case on a first registration, so it is not an error.
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return FromWin32(rc);
        }
        HKEY hKey = nullptr;
        LONG rc = RegCreateKeyExW(hParent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_READ | KEY_WRITE | DELETE, nullptr, &hKey, nullptr);
        if (rc != ERROR_SUCCESS) return FromWin32(rc);
        HRESULT hr = S_OK;
        if (node.hasData) hr = FromWin32(SetString(hKey, WString(), node.data));
        if (SUCCEEDED(hr)) hr = Register(hKey, node.children);
        // Closed before hr is examined, so the handle is released on failure too.
        RegCloseKey(hKey);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Goes on past failures; returns the first. What is already gone is no
// failure.
HRESULT Unregister(HKEY hParent, const std::vector<Node>& nodes) {
    HRESULT first = S_OK;
    // Takes Win32 codes and records only the first one that is a real failure.
    auto note = [&first](LONG rc) {
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && SUCCEEDED(first)) first = FromWin32(rc);
    };
    for (const Node& node : nodes) {
        if (node.isValue) {
            // Deletes by name whatever data the value now holds.
            note(RegDeleteValueW(hParent, node.name.c_str()));
        } else if (node.mark == Mark::kNoRemove || node.keepsPath) {
            HKEY hKey = nullptr;
            LONG rc = RegOpenKeyExW(hParent, node.name.c_str(), 0, KEY_READ | KEY_WRITE | DELETE, &hKey);
            note(rc);
            // With the key absent or not openable there is nothing below it that can be reached,
            // so the walk moves on to the next sibling.
            if (rc != ERROR_SUCCESS) continue;
            HRESULT hr = Unregister(hKey, node.children);
            // The recursive call returns an HRESULT, which note cannot take, so the first-failure
            // rule is repeated here.
            if (FAILED(hr) && SUCCEEDED(first)) first = hr;
            RegCloseKey(hKey);
        } else {
            // Takes the key and its whole subtree, including entries the script does not list; its
            // children in the tree need no visit. ForceRemove keys end up here as well.
            note(RegDeleteTreeW(hParent, node.name.c_str()));
        }
    }
    return first;
}

}  // namespace

HRESULT QvxRunRegistryScript(const char* pScript, size_t cbScript, BOOL fRegister,
                             const QvxRegistrarReplacement* pReplacements, size_t cReplacements) {
    // A null script of zero bytes is accepted; it parses to no roots and gives S_OK.
    if (!pScript && cbScript) return E_POINTER;
    if (!pReplacements && cReplacements) return E_POINTER;
    for (size_t i = 0; i < cReplacements; ++i)
        if (!pReplacements[i].pszName || !pReplacements[i].pszValue) return E_POINTER;
    try {
        WString text;
        if (!Decode(pScript, cbScript, &text)) return QVX_E_BADSCRIPT;
        std::vector<Token> tokens;
        if (!Tokenize(Substitute(text, pReplacements, cReplacements), &tokens)) return QVX_E_BADSCRIPT;
        std::vector<Root> roots;
        if (!Parser(tokens).ParseScript(&roots)) return QVX_E_BADSCRIPT;

        HRESULT first = S_OK;
        // The registry is first touched here, once all roots have parsed.
        for (const Root& root : roots) {
            HRESULT hr = fRegister ? Register(root.hKey, root.children) : Unregister(root.hKey, root.children);
            if (FAILED(hr)) {
                // Registration gives up at the first failing root, while removal goes on to the
                // others and reports the first failure at the end.
                if (fRegister) return hr;
                if (SUCCEEDED(first)) first = hr;
            }
        }
        return first;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT QvxGetModulePath(HMODULE hModule, std::basic_string<WCHAR>* pPath) {
    if (!pPath) return E_POINTER;
    // Cleared up front so that the caller finds an empty path after a failure.
    pPath->clear();
    try {
        std::vector<WCHAR> buffer(MAX_PATH);
        for (;;) {
            DWORD n = GetModuleFileNameW(hModule, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == 0) return HRESULT_FROM_WIN32(GetLastError());
            // A truncated result returns the full buffer size, so only a smaller count means the
            // whole path fitted.
            if (n < buffer.size()) {
                buffer.resize(n);
                break;
            }
            // Doubling from 260 runs 520, 1040 and so on up to 33280, where a path that still does
            // not fit ends in an error.
            if (buffer.size() >= 32768) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
            buffer.resize(buffer.size() * 2);
        }
        // Resizing to n dropped the terminator, which GetLongPathNameW needs.
        buffer.push_back(0);
        // The long form; the name as loaded when that cannot be had.
        DWORD cch = GetLongPathNameW(buffer.data(), nullptr, 0);
        if (cch) {
            std::vector<WCHAR> longPath(cch);
            DWORD n = GetLongPathNameW(buffer.data(), longPath.data(), cch);
            if (n && n < cch) {
                pPath->assign(longPath.data(), n);
                return S_OK;
            }
        }
        // Leaves out the terminator appended above.
        pPath->assign(buffer.data(), buffer.size() - 1);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT QvxUpdateRegistryFromResource(HMODULE hModule, UINT nResourceId, BOOL fRegister) {
    HRSRC hRes = FindResourceW(hModule, MAKEINTRESOURCEW(nResourceId), OLESTR("REGISTRY"));
    if (!hRes) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    HGLOBAL hData = LoadResource(hModule, hRes);
    const DWORD cb = SizeofResource(hModule, hRes);
    // Resource memory belongs to the loaded module, so there is nothing to free. The bytes need
    // not end in a NUL, which is why cb goes along with the pointer.
    const char* pScript = hData ? static_cast<const char*>(LockResource(hData)) : nullptr;
    if (!pScript) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    try {
        WString path;
        HRESULT hr = QvxGetModulePath(hModule, &path);
        if (FAILED(hr)) return hr;
        // The path goes inside a quoted string of the script.
        WString quoted;
        // A path such as C:\Bob's\x.dll becomes C:\Bob''s\x.dll, and Tokenize turns the pair back
        // into one quote.
        for (WCHAR c : path) {
            quoted += c;
            if (c == OLESTR('\'')) quoted += c;
        }
        // The entry borrows the buffer of quoted, which must stay alive and unchanged until the
        // script has run.
        const QvxRegistrarReplacement module = {OLESTR("MODULE"), quoted.c_str()};
        return QvxRunRegistryScript(pScript, cb, fRegister, &module, 1);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
