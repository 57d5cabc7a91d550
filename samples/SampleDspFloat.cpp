#include "samples/SampleDspFloat.h"

#include <cfloat>
#include <cmath>
#include <cstring>

// This file computes in SSE registers on 32-bit x86 as well: x87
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

DWORD DelayFramesOf(double delayMs, DWORD nSamplesPerSec) {
    const double frames = std::floor(delayMs * nSamplesPerSec / 1000.0 + 0.5);
    if (frames < 1.0) return 1;
    return frames > 4294967295.0 ? 0xFFFFFFFFu : DWORD(frames);
}

void GainFloat(const BYTE* pIn, BYTE* pOut, DWORD cSamples, double gain) {
    for (DWORD i = 0; i < cSamples; ++i, pIn += 4, pOut += 4) WriteFloat(pOut, float(double(ReadFloat(pIn)) * gain));
}

void DelayFloat(const BYTE* pIn, BYTE* pOut, DWORD cFrames, WORD nChannels, float* pLine, DWORD cDelayFrames,
                DWORD* piPos, DWORD* pcQuiet, double feedback, double mix) {
    DWORD iPos = *piPos;
    DWORD cQuiet = *pcQuiet;
    const double dry = 1.0 - mix;
    for (DWORD i = 0; i < cFrames; ++i) {
        float* pW = pLine + size_t(iPos) * nChannels;
        bool fQuiet = true;
        for (WORD c = 0; c < nChannels; ++c, pIn += 4, pOut += 4) {
            const double x = ReadFloat(pIn);
            const double w = pW[c];
            float v = float(x + feedback * w);
            const float a = v < 0 ? -v : v;
            if (!(a >= FLT_MIN && a <= FLT_MAX)) v = 0.0f;
            pW[c] = v;   // comes out as w[n + D]
            fQuiet = fQuiet && v == 0.0f;
            // The ends take one side alone, so a non-finite sample on the other stays out.
            WriteFloat(pOut, mix == 0 ? float(x) : mix == 1 ? float(w) : float(dry * x + mix * w));
        }
        cQuiet = !fQuiet ? 0 : cQuiet < cDelayFrames ? cQuiet + 1 : cQuiet;
        if (++iPos == cDelayFrames) iPos = 0;
    }
    *piPos = iPos;
    *pcQuiet = cQuiet;
}

void BlockDcFloat(const BYTE* pIn, BYTE* pOut, DWORD cFrames, WORD nChannels) {
    const size_t cbFrame = size_t(4) * nChannels;
    for (WORD c = 0; c < nChannels; ++c) {
        double sum = 0;
        const BYTE* p = pIn + size_t(4) * c;
        for (DWORD i = 0; i < cFrames; ++i, p += cbFrame) sum += ReadFloat(p);
        const double mean = sum / double(cFrames);
        p = pIn + size_t(4) * c;
        BYTE* q = pOut + size_t(4) * c;
        for (DWORD i = 0; i < cFrames; ++i, p += cbFrame, q += cbFrame) WriteFloat(q, float(ReadFloat(p) - mean));
    }
}

void StereoToMonoFloat(const BYTE* pIn, BYTE* pOut, DWORD cFrames) {
    for (DWORD i = 0; i < cFrames; ++i, pIn += 8, pOut += 4)
        WriteFloat(pOut, float((double(ReadFloat(pIn)) + double(ReadFloat(pIn + 4))) * 0.5));
}
