// The registry-script registrar: enters keys and values described by a
// registry script, or takes them out again.
//
// Script syntax, tokens separated by white space:
//   script := { root "{" body "}" }
//   root   := HKCR | HKCU | HKLM | HKU | HKCC, or the HKEY_... spelling
//   body   := { "val" name "=" "s" string | [NoRemove | ForceRemove] name ["=" "s" string] ["{" body "}"] }
//   name   := a bare word, or a string
//   string := text in single quotes, '' standing for one quote
// "key = s 'text'" sets the key's default value, "val Name = s 'text'" a named
// string value of the enclosing key.
//
// Register mode creates every key and sets every value; a ForceRemove key is
// first deleted with everything below it. Unregister mode deletes every
// value and every key with everything below it, except NoRemove keys (and an
// unmarked key above one, which stays as the path to it); the contents of
// those are still unregistered.
//
// Before parsing, each "%NAME%" of a replacement becomes its value; the value
// is not scanned again. A script that does not parse changes nothing.
#pragma once

#include "support/sdk.h"

#include <stddef.h>

#include <string>

// The result for a script that does not parse.
#define QVX_E_BADSCRIPT HRESULT_FROM_WIN32(ERROR_INVALID_DATA)

struct QvxRegistrarReplacement {
    LPCOLESTR pszName;   // without the percent signs
    LPCOLESTR pszValue;  // inserted as it is
};

// Runs a script given as UTF-8 text of cbScript bytes.
HRESULT QvxRunRegistryScript(const char* pScript, size_t cbScript, BOOL fRegister,
                             const QvxRegistrarReplacement* pReplacements, size_t cReplacements);

// Runs the script held in hModule as resource type "REGISTRY", id nResourceId,
// with %MODULE% replaced by the module's full long path, quotes doubled.
HRESULT QvxUpdateRegistryFromResource(HMODULE hModule, UINT nResourceId, BOOL fRegister);

// The full long path of a module's file.
HRESULT QvxGetModulePath(HMODULE hModule, std::basic_string<WCHAR>* pPath);
