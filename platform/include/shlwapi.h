// Shell light-weight helpers: streams over files.
#pragma once

#include "objbase.h"

#define LWSTDAPI EXTERN_C HRESULT WINAPI

// Opens or creates pszFile as a stream. grfMode takes the STGM access,
// share, create and delete-on-release flags; with STGM_CREATE an existing
// file is emptied, otherwise fCreate TRUE makes a new file and fails when
// one exists, and fCreate FALSE opens an existing one. pstmTemplate must be
// null.
LWSTDAPI SHCreateStreamOnFileEx(LPCWSTR pszFile, DWORD grfMode, DWORD dwAttributes, BOOL fCreate,
                                IStream* pstmTemplate, IStream** ppstm);
