// Media major types, subtypes and format types.
#pragma once

#include "guiddef.h"

EXTERN_C const GUID MEDIATYPE_Audio;
EXTERN_C const GUID MEDIATYPE_Video;
EXTERN_C const GUID MEDIASUBTYPE_PCM;
EXTERN_C const GUID MEDIASUBTYPE_IEEE_FLOAT;
EXTERN_C const GUID FORMAT_None;
EXTERN_C const GUID FORMAT_VideoInfo;
EXTERN_C const GUID FORMAT_WaveFormatEx;
