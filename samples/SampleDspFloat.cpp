#include "samples/SampleDspFloat.h"

#include <cstring>

// The float kernels compute in SSE registers on 32-bit x86 as well: x87
// registers would keep more precision than double, and then a result could
// depend on where the compiler spills. With SSE every double operation rounds
// as IEEE double on every build.
#if defined(__i386__) && defined(__GNUC__)
#pragma GCC target("sse2", "fpmath=sse")
#endif

namespace {

inline float ReadFloat(const BYTE* p) {
    float v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void WriteFloat(BYTE* p, float v) { memcpy(p, &v, sizeof(v)); }

}  // namespace

void GainFloat(const BYTE* pIn, BYTE* pOut, DWORD cSamples, double gain) {
    for (DWORD i = 0; i < cSamples; ++i, pIn += 4, pOut += 4) WriteFloat(pOut, float(double(ReadFloat(pIn)) * gain));
}
