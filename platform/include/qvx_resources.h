// How a module built for this platform carries its resources: the build
// generates a table of them into the module, and the module registers the
// table when it loads, under its own module handle. FindResource and its
// companions then serve them. Not part of the Windows API.
#pragma once

#include "windef.h"

typedef struct QvxResourceEntry {
    const char* pszType;  // type name, or NULL when wTypeId gives the type
    WORD wTypeId;
    const char* pszName;  // resource name, or NULL when wNameId gives it
    WORD wNameId;
    const BYTE* pbData;
    DWORD cbData;
} QvxResourceEntry;

EXTERN_C_START

// Records the table for the module that contains the address pAnchor. The
// table must stay valid until QvxUnregisterModuleResources for that module.
BOOL WINAPI QvxRegisterModuleResources(const void* pAnchor, const QvxResourceEntry* pEntries, DWORD cEntries);
void WINAPI QvxUnregisterModuleResources(const void* pAnchor);

EXTERN_C_END
