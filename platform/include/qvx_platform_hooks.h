// Test and benchmark hooks into the Linux platform layer. Not part of the
// Windows API; product code must not use them.
#pragma once

#include "windef.h"

EXTERN_C_START

// Task-allocator blocks currently allocated and not yet freed.
LONG QvxTaskMemLiveBlocks(void);
// Successful task-allocator allocations since the process started, resizing
// reallocations included.
ULONGLONG QvxTaskMemAllocCount(void);
// Makes the n-th allocation from now (counting from 1) fail once; n <= 0
// disarms. Replaces any previous arming.
void QvxTaskMemFailAfter(LONG n);
// Makes every allocation from the n-th on fail until disarmed with n <= 0.
void QvxTaskMemFailFrom(LONG n);

EXTERN_C_END
