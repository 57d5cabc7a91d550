/*
 * Builds each trace line in a stack buffer and emits it with one call.
 */
#include "streaming/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool ReadTraceSetting() {
    const char* psz = getenv("QVX_TRACE");
    // Any text but exactly 0 turns tracing on, even off.
    return psz && psz[0] && strcmp(psz, "0") != 0;
}

}  // namespace

extern const bool g_fQvxTrace = ReadTraceSetting();

void QvxTraceLine(const char* pszFormat, ...) {
    char sz[512] = "qvx: ";
    const size_t cbPrefix = strlen(sz);
    va_list args;
    va_start(args, pszFormat);
    const int cch = vsnprintf(sz + cbPrefix, sizeof(sz) - cbPrefix - 1, pszFormat, args);
    va_end(args);
    size_t cb = cch < 0 ? cbPrefix : cbPrefix + size_t(cch);
    // vsnprintf returns the untruncated length; capping at 510 leaves the last two bytes for
    // newline and terminator.
    if (cb > sizeof(sz) - 2) cb = sizeof(sz) - 2;
    sz[cb] = '\n';
    sz[cb + 1] = 0;
#if defined(_WIN32)
    OutputDebugStringA(sz);
#else
    fputs(sz, stderr);
#endif
}
