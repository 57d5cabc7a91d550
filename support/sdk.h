// The one place where product code takes the system SDK. Every product source
// includes this header instead of the SDK headers themselves, so that the same
// code compiles against the Windows SDK (mingw-w64) and the Linux platform layer.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <mediaobj.h>
#include <mediaerr.h>
#include <mmreg.h>
#include <strmif.h>
#include <ocidl.h>

// mingw-w64's dmort.h declares the media-type functions without C linkage.
#ifdef __cplusplus
extern "C" {
#endif
#include <dmort.h>
#ifdef __cplusplus
}
#endif
#include <dmoreg.h>

#if !defined(QVX_LINUX_PLATFORM)
// mingw-w64's mediaobj.h lacks the stream-information flags.
enum _DMO_INPUT_STREAM_INFO_FLAGS {
    DMO_INPUT_STREAMF_WHOLE_SAMPLES = 0x1,
    DMO_INPUT_STREAMF_SINGLE_SAMPLE_PER_BUFFER = 0x2,
    DMO_INPUT_STREAMF_FIXED_SAMPLE_SIZE = 0x4,
    DMO_INPUT_STREAMF_HOLDS_BUFFERS = 0x8
};
enum _DMO_OUTPUT_STREAM_INFO_FLAGS {
    DMO_OUTPUT_STREAMF_WHOLE_SAMPLES = 0x1,
    DMO_OUTPUT_STREAMF_SINGLE_SAMPLE_PER_BUFFER = 0x2,
    DMO_OUTPUT_STREAMF_FIXED_SAMPLE_SIZE = 0x4,
    DMO_OUTPUT_STREAMF_DISCARDABLE = 0x8,
    DMO_OUTPUT_STREAMF_OPTIONAL = 0x10
};
#endif
