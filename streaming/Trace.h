// An opt-in trace of the streaming calls for people debugging a chain: set
// QVX_TRACE=1 in the environment. Lines go to the debugger output on Windows
// and to standard error elsewhere. When it is off a trace point costs one
// test of a flag read once per process; its arguments are not evaluated.
#pragma once

#include "support/sdk.h"

// Read once when the module is loaded.
extern const bool g_fQvxTrace;
inline bool QvxTraceOn() { return __builtin_expect(g_fQvxTrace, false); }
void QvxTraceLine(const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#define QVX_TRACE(...)                                 \
    do {                                               \
        if (QvxTraceOn()) QvxTraceLine(__VA_ARGS__);   \
    } while (0)
