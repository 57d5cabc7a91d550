// Module handles, dynamic loading and module resources.
//
// An HMODULE is the address the shared object is mapped at, as on Windows.
// Resources of a module are registered by the module itself when it loads
// (see QvxRegisterModuleResources in qvx_platform_hooks.h).
#pragma once

#include "windef.h"

// Declares module and resource calls in narrow (A) and wide (W) forms, with UNICODE choosing
// between them at the end. A resource is reached in steps: FindResource gives an HRSRC,
// LoadResource turns it into an HGLOBAL, and LockResource yields the bytes, whose count comes from
// SizeofResource.
DECLARE_HANDLE(HRSRC);
// A placeholder signature: cast the result of GetProcAddress to the function's real type before
// calling it.
typedef INT_PTR(WINAPI* FARPROC)(void);

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
// The handle then carries no reference, so it must not be given to FreeLibrary.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
// lpModuleName is then taken as an address inside the module, not as a name.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Tells an integer id from a string pointer: 5 >> 16 is 0, an id, while 0x10000 >> 16 is 1, a
// pointer. Null also passes as an id.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// The WORD cast keeps the low 16 bits, so 0x10005 becomes 5.
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))

// MAKEINTRESOURCE is defined further down, which works because a macro expands where it is used.
#define RT_CURSOR MAKEINTRESOURCE(1)
#define RT_BITMAP MAKEINTRESOURCE(2)
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_MENU MAKEINTRESOURCE(4)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_RCDATA MAKEINTRESOURCE(10)

EXTERN_C_START

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
BOOL WINAPI FreeResource(HGLOBAL hResData);

EXTERN_C_END

#ifdef UNICODE
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define GetModuleHandleEx GetModuleHandleExW
#define GetModuleHandle GetModuleHandleW
#define GetModuleFileName GetModuleFileNameW
#define LoadLibrary LoadLibraryW
#define FindResource FindResourceW
#else
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define GetModuleHandleEx GetModuleHandleExA
#define GetModuleHandle GetModuleHandleA
#define GetModuleFileName GetModuleFileNameA
#define LoadLibrary LoadLibraryA
#define FindResource FindResourceA
#endif
