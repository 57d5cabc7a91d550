// The 24-bit sample forms the container converts between: packed (3 bytes
// a sample) for the client, 24 bits in 32 (4 bytes, the top byte the sign
// of the 24 bits) for the hosted DMOs. Pure functions over whole samples.
#pragma once

#include "support/sdk.h"

namespace sample24 {

// The top byte of a 24-in-32 sample whose third byte is b.
inline BYTE SignOf(BYTE b) { return BYTE(-(b >> 7)); }

// cSamples samples, each the first 3 of every cbStride bytes of pSrc (3 for
// packed, 4 for 24-in-32 whose top byte is not trusted), written widened to
// pDst, 4 bytes a sample. pSrc and pDst do not overlap.
void Widen(const BYTE* pSrc, DWORD cbStride, DWORD cSamples, BYTE* pDst);

// Sets the top byte of cSamples 24-in-32 samples in place.
void SignExtend(BYTE* p, DWORD cSamples);

// Packs cSamples 24-in-32 samples in place into 3 bytes each, front to back
// (each write lands at or before its read); returns the bytes now held.
DWORD Pack(BYTE* p, DWORD cSamples);

}  // namespace sample24
