#include "kit/TempRegistry.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void Dump(HKEY hKey, const std::string& below, std::vector<std::string>* lines) {
    lines->push_back("K " + below);
    for (DWORD i = 0;; ++i) {
        WCHAR name[16384];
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
    m_hadPrevious = previous != nullptr;
    if (previous) m_previous = previous;
    setenv("QVX_REGISTRY_FILE", m_store.c_str(), 1);
}

void QvxRegistryTest::TearDown() {
    if (m_hadPrevious)
        setenv("QVX_REGISTRY_FILE", m_previous.c_str(), 1);
    else
        unsetenv("QVX_REGISTRY_FILE");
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
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}
