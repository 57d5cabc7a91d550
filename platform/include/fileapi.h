// File-name functions.
#pragma once

#include "windef.h"

EXTERN_C_START

// The long form of an existing file's path: absolute, every link resolved.
DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
DWORD WINAPI GetLongPathNameA(LPCSTR lpszShortPath, LPSTR lpszLongPath, DWORD cchBuffer);

EXTERN_C_END
