// Conversions between UTF-16 and the narrow code pages, for the Linux build.
// Every narrow code page (CP_ACP, CP_OEMCP, CP_THREAD_ACP, CP_UTF8) is UTF-8
// here, so each well-formed character has a narrow form; an unpaired
// surrogate becomes U+FFFD. Flags and default characters are accepted and
// have no effect (the used-default flag is always FALSE).
#pragma once

#include "windef.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_COMPOSITECHECK 0x00000200
#define WC_DEFAULTCHAR 0x00000040

EXTERN_C_START

// cbMultiByte / cchWideChar -1 converts through the terminator, which is
// then counted. A zero output size asks for the size needed.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);

EXTERN_C_END
