/*
 * Copies a sample's three low bytes as they are and derives or drops the fourth; no state is kept.
 */
#include "streaming/Sample24.h"

namespace sample24 {

void Widen(const BYTE* pSrc, DWORD cbStride, DWORD cSamples, BYTE* pDst) {
    for (DWORD i = 0; i < cSamples; ++i, pSrc += cbStride, pDst += 4) {
        const BYTE b2 = pSrc[2];
        pDst[0] = pSrc[0];
        pDst[1] = pSrc[1];
        pDst[2] = b2;
        pDst[3] = SignOf(b2);
    }
}

void SignExtend(BYTE* p, DWORD cSamples) {
    for (DWORD i = 0; i < cSamples; ++i, p += 4) p[3] = SignOf(p[2]);
}

DWORD Pack(BYTE* p, DWORD cSamples) {
    const BYTE* pFrom = p;
    BYTE* pTo = p;
    // Backwards, sample 2's write to bytes 6 to 8 would destroy byte 6 before sample 1 read it.
    for (DWORD i = 0; i < cSamples; ++i, pFrom += 4, pTo += 3) {
        const BYTE b0 = pFrom[0], b1 = pFrom[1], b2 = pFrom[2];
        pTo[0] = b0;
        pTo[1] = b1;
        pTo[2] = b2;
    }
    return 3 * cSamples;
}

}  // namespace sample24
