// Media-type helpers of the DMO runtime. Memory comes from the task allocator.
#pragma once

#include "mediaobj.h"

EXTERN_C_START

HRESULT WINAPI MoInitMediaType(DMO_MEDIA_TYPE* pmt, DWORD cbFormat);
HRESULT WINAPI MoFreeMediaType(DMO_MEDIA_TYPE* pmt);
HRESULT WINAPI MoCopyMediaType(DMO_MEDIA_TYPE* pmtDest, const DMO_MEDIA_TYPE* pmtSrc);
HRESULT WINAPI MoCreateMediaType(DMO_MEDIA_TYPE** ppmt, DWORD cbFormat);
HRESULT WINAPI MoDeleteMediaType(DMO_MEDIA_TYPE* pmt);
HRESULT WINAPI MoDuplicateMediaType(DMO_MEDIA_TYPE** ppmtDest, const DMO_MEDIA_TYPE* pmtSrc);

EXTERN_C_END
