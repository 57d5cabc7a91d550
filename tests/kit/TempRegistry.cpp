/*
 * Gives each test a registry store of its own by pointing QVX_REGISTRY_FILE into a new temporary
 * directory, and puts the variable back before deleting that directory. It also flattens a
 * registry subtree into text lines, recursing through open keys, so a test can compare whole
 * states as string vectors. The environment variable is shared by the whole process, so SetUp and
 * TearDown must run as a pair.
 */
#include "kit/TempRegistry.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Depth first: the key's own values, then each child with its whole subtree. The caller keeps
// ownership of hKey. An error ends only the loop it occurs in, so subkeys are still listed after a
// failed value.
void Dump(HKEY hKey, const std::string& below, std::vector<std::string>* lines) {
    lines->push_back("K " + below);
    for (DWORD i = 0;; ++i) {
        WCHAR name[16384];
        // The call overwrites both sizes with the actual lengths, so they are set again for every
        // value.
        DWORD cchName = 16384;
        BYTE data[4096];
        DWORD cbData = sizeof(data), type = 0;
        LONG rc = RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, data, &cbData);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            lines->push_back("error " + std::to_string(rc));
            break;
        }
        std::string shown;
        // The last unit is taken as the terminator: 6 bytes give 6 / 2 - 1 = 2 characters. Empty
        // or odd-sized strings are shown as type and byte count.
        if (type == REG_SZ && cbData >= 2 && cbData % 2 == 0)
            shown = ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(data), cbData / 2 - 1));
        else
            shown = std::to_string(type) + ":" + std::to_string(cbData);
        lines->push_back("V " + below + " [" + ToUtf8(std::u16string(name, cchName)) + "] = " + shown);
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cchName = 256;
        LONG rc = RegEnumKeyExW(hKey, i, name, &cchName, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        HKEY hChild = nullptr;
        if (rc == ERROR_SUCCESS) rc = RegOpenKeyExW(hKey, name, 0, KEY_READ, &hChild);
        if (rc != ERROR_SUCCESS) {
            lines->push_back("error " + std::to_string(rc));
            break;
        }
        Dump(hChild, below + "\\" + ToUtf8(std::u16string(name, cchName)), lines);
        RegCloseKey(hChild);
    }
}

}  // namespace

void QvxRegistryTest::SetUp() {
    QvxTest::SetUp();
    char pattern[] = "/tmp/qvxreg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_store = m_dir + "/registry";
    const char* previous = getenv("QVX_REGISTRY_FILE");
    // A flag is kept because a variable set to an empty string must be told from one that was not
    // set.
    m_hadPrevious = previous != nullptr;
    if (previous) m_previous = previous;
    setenv("QVX_REGISTRY_FILE", m_store.c_str(), 1);
}

void QvxRegistryTest::TearDown() {
    if (m_hadPrevious)
        setenv("QVX_REGISTRY_FILE", m_previous.c_str(), 1);
    else
        unsetenv("QVX_REGISTRY_FILE");
    // FTW_DEPTH visits the contents before their directory, which remove can delete only when
    // empty. FTW_PHYS keeps the walk from following symbolic links.
    if (!m_dir.empty()) nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    QvxTest::TearDown();
}

std::vector<std::string> DumpRegistryKey(HKEY root, const std::u16string& path) {
    std::vector<std::string> lines;
    HKEY hKey = nullptr;
    LONG rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &hKey);
    if (rc == ERROR_FILE_NOT_FOUND) return {"missing"};
    if (rc != ERROR_SUCCESS) return {"error " + std::to_string(rc)};
    Dump(hKey, "", &lines);
    RegCloseKey(hKey);
    return lines;
}

std::string ToUtf8(const std::u16string& s) {
    if (s.empty()) return std::string();
    const LPCWSTR pw = reinterpret_cast<LPCWSTR>(s.data());
    // The first call only measures. With an explicit length no terminator is counted, so the
    // result has the exact size.
    const int cb = WideCharToMultiByte(CP_UTF8, 0, pw, int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(cb > 0 ? cb : 0), '\0');
    if (cb > 0) WideCharToMultiByte(CP_UTF8, 0, pw, int(s.size()), &out[0], cb, nullptr, nullptr);
    return out;
}
