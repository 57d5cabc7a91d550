// UTF-8 and UTF-16 conversions and case folding shared by the platform's
// sources. Not part of the Windows API.
#pragma once

#include <string>

#include "windef.h"

namespace qvx {

// Ill-formed input units become U+FFFD.
std::string Utf16ToUtf8(const WCHAR* s, size_t n);
std::string Utf16ToUtf8(const WCHAR* s);
std::u16string Utf8ToUtf16(const char* s, size_t n);
std::u16string Utf8ToUtf16(const char* s);

// Upper-case form of one UTF-16 unit, as used for case-insensitive names.
char16_t FoldCase(char16_t c);
// Compares case-insensitively: <0, 0 or >0.
int CompareNoCase(const std::u16string& a, const std::u16string& b);

// Copies a UTF-16 string into a caller's buffer of cch units with the
// GetModuleFileName truncation rule; returns the units copied (without the
// terminator), or cch when truncated.
DWORD CopyOut(const std::u16string& s, LPWSTR buffer, DWORD cch);
DWORD CopyOut(const std::string& s, LPSTR buffer, DWORD cch);

}  // namespace qvx
