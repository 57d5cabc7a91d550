// Times of byte positions in a stream. Every stamp is a known time plus the
// duration of the bytes between, so no rounding accumulates from piece to
// piece. Sums and differences saturate at the ends of the 64-bit range: a
// stamp near either end must not wrap to the other.
#pragma once

#include "support/sdk.h"

constexpr LONGLONG kUnitsPerSecond = 10000000;   // 100 ns units
constexpr REFERENCE_TIME kTimeMax = 0x7FFFFFFFFFFFFFFFll;
constexpr REFERENCE_TIME kTimeMin = -kTimeMax - 1;

// a + b, held at the ends of the range.
inline REFERENCE_TIME TimeSum(REFERENCE_TIME a, REFERENCE_TIME b) {
    if (b > 0 && a > kTimeMax - b) return kTimeMax;
    if (b < 0 && a < kTimeMin - b) return kTimeMin;
    return a + b;
}

// a - b, held at the ends of the range.
inline REFERENCE_TIME TimeDiff(REFERENCE_TIME a, REFERENCE_TIME b) {
    if (b < 0 && a > kTimeMax + b) return kTimeMax;
    if (b > 0 && a < kTimeMin + b) return kTimeMin;
    return a - b;
}

// Duration of cb bytes at rate bytes per second, rounded to the nearest
// unit (halves away from zero); 0 for a rate of 0, kTimeMax when it does
// not fit. Whole seconds apart so that cb * units cannot wrap.
inline REFERENCE_TIME DurationOf(ULONGLONG cb, DWORD rate) {
    if (rate == 0) return 0;
    const ULONGLONG whole = cb / rate, rest = cb % rate;
    const ULONGLONG part = (rest * ULONGLONG(kUnitsPerSecond) + rate / 2) / rate;
    if (whole > (ULONGLONG(kTimeMax) - part) / ULONGLONG(kUnitsPerSecond)) return kTimeMax;
    return REFERENCE_TIME(whole * ULONGLONG(kUnitsPerSecond) + part);
}

// The time of the byte cb bytes after one stamped t.
inline REFERENCE_TIME StampAfter(REFERENCE_TIME t, ULONGLONG cb, DWORD rate) { return TimeSum(t, DurationOf(cb, rate)); }
// The time of the byte cb bytes before one stamped t.
inline REFERENCE_TIME StampBefore(REFERENCE_TIME t, ULONGLONG cb, DWORD rate) {
    return TimeDiff(t, DurationOf(cb, rate));
}
