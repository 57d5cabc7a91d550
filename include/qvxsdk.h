// The SDK's include point for clients and for authors of hosted DMOs: the
// system headers a DMO needs, in an order that compiles, with what
// mingw-w64's headers lack. Include it instead of the system headers.
//
//   QVX_TEXT("text")   a UTF-16 string literal (LPCWSTR): L"text" on Windows,
//                      u"text" on Linux, where WCHAR is char16_t and L"..."
//                      is not a WCHAR string.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <mediaobj.h>
#include <mediaerr.h>
#include <mmreg.h>
#include <uuids.h>

// mingw-w64's dmort.h declares the media-type functions without C linkage.
#ifdef __cplusplus
extern "C" {
#endif
#include <dmort.h>
#ifdef __cplusplus
}
#endif
#include <dmoreg.h>

#if defined(__MINGW32__) && !defined(QVX_SDK_HAVE_STREAM_INFO_FLAGS)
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

#if defined(_WIN32)
#define QVX_TEXT_(s) L##s
#else
#define QVX_TEXT_(s) u##s
#endif
#define QVX_TEXT(s) QVX_TEXT_(s)
