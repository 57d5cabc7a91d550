// Times of byte positions in a stream. Every stamp is a known time plus the
// duration of the bytes between, so no rounding accumulates from piece to
// piece.
#pragma once

#include "support/sdk.h"

constexpr LONGLONG kUnitsPerSecond = 10000000;   // 100 ns units

// Duration of cb bytes at rate bytes per second, rounded to the nearest
// unit (halves away from zero); 0 for a rate of 0.
inline REFERENCE_TIME DurationOf(ULONGLONG cb, DWORD rate) {
    if (rate == 0) return 0;
    return REFERENCE_TIME((cb * ULONGLONG(kUnitsPerSecond) + rate / 2) / rate);
}

// The time of the byte cb bytes after one stamped t.
inline REFERENCE_TIME StampAfter(REFERENCE_TIME t, ULONGLONG cb, DWORD rate) { return t + DurationOf(cb, rate); }
// The time of the byte cb bytes before one stamped t.
inline REFERENCE_TIME StampBefore(REFERENCE_TIME t, ULONGLONG cb, DWORD rate) { return t - DurationOf(cb, rate); }
