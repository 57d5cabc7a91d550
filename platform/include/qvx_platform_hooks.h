// Test and benchmark hooks into the Linux platform layer. Not part of the
// Windows API; product code must not use them.
#pragma once

#include "windef.h"
#include "qvx_window_hooks.h"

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

// Points the registry at the store file `path` (created when first written)
// in place of QVX_REGISTRY_FILE or the default location; null undoes it.
void QvxRegistrySetPath(const char* path);

// Memory and file streams of the platform alive in the process.
LONG QvxLiveStreamCount(void);

// Makes the calling thread's registry changes up to the matching
// QvxRegistryEndBatch one update of the store: the store's writers' lock is
// held throughout (other writers wait), and the changes are written at the
// end in one piece. Nests. EndBatch answers ERROR_SUCCESS or the failure to
// lock, load or write the store. For tools that run whole registrations.
void QvxRegistryBeginBatch(void);
LONG QvxRegistryEndBatch(void);

// In-process server modules loaded through the registry and not yet freed.
LONG QvxLoadedServerCount(void);

// Makes DMORegister and DMOUnregister fail with hr, leaving the registry
// untouched, until called again with S_OK.
void QvxDmoFailRegistration(HRESULT hr);

EXTERN_C_END
