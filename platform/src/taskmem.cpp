// The task allocator, with counters and failure injection for tests.
#include <stdlib.h>

#include <atomic>

#include "objbase.h"
#include "qvx_platform_hooks.h"

namespace {

std::atomic<LONG> g_liveBlocks{0};
std::atomic<ULONGLONG> g_allocCount{0};
// Allocations left until the armed failure; 0 when disarmed.
std::atomic<LONG> g_failCountdown{0};
// Whether failure, once reached, persists until disarmed.
std::atomic<bool> g_failSticky{false};
std::atomic<bool> g_failing{false};

// Counts one allocation attempt against the armed failure, if any.
bool ShouldFail() {
    if (g_failing.load(std::memory_order_acquire)) return true;
    LONG c = g_failCountdown.load(std::memory_order_acquire);
    while (c > 0) {
        if (g_failCountdown.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) {
            if (c != 1) return false;
            if (g_failSticky.load(std::memory_order_acquire)) g_failing.store(true, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void Arm(LONG n, bool sticky) {
    g_failing.store(false, std::memory_order_release);
    g_failSticky.store(sticky && n > 0, std::memory_order_release);
    g_failCountdown.store(n > 0 ? n : 0, std::memory_order_release);
}

}  // namespace

extern "C" {

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
    if (ShouldFail()) return nullptr;
    // A zero-byte request still yields a distinct block.
    void* p = malloc(cb ? cb : 1);
    if (!p) return nullptr;
    g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    g_allocCount.fetch_add(1, std::memory_order_relaxed);
    return p;
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (!pv) return CoTaskMemAlloc(cb);
    if (cb == 0) {
        CoTaskMemFree(pv);
        return nullptr;
    }
    if (ShouldFail()) return nullptr;
    void* p = realloc(pv, cb);
    if (!p) return nullptr;
    g_allocCount.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void WINAPI CoTaskMemFree(LPVOID pv) {
    if (!pv) return;
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    free(pv);
}

LONG QvxTaskMemLiveBlocks(void) { return g_liveBlocks.load(std::memory_order_relaxed); }
ULONGLONG QvxTaskMemAllocCount(void) { return g_allocCount.load(std::memory_order_relaxed); }
void QvxTaskMemFailAfter(LONG n) { Arm(n, false); }
void QvxTaskMemFailFrom(LONG n) { Arm(n, true); }

}  // extern "C"
