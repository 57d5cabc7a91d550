/*
 * Puts a small header in front of each block that operator new hands out, keeps totals of the
 * counted ones, and can make one chosen allocation fail. The new forms all go through Allocate,
 * which asks ShouldFail before it touches malloc, and the delete forms go through Free, which
 * reads the header to decide whether the live total drops. The countdown and the totals are shared
 * by all threads, while suspension belongs to the thread that asked for it.
 */
#include "kit/NewFailure.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_countdown{0};   // counted news left until the failure; 0 when disarmed
std::atomic<unsigned long long> g_count{0};
std::atomic<long> g_live{0};   // counted blocks only
thread_local int t_suspended = 0;

// Every block starts with a header that tells whether it was counted, so
// that a block freed on another path than it came from keeps the balance.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Counts one allocation attempt against the armed failure, if any.
bool ShouldFail() {
    if (t_suspended) return false;
    long c = g_countdown.load(std::memory_order_acquire);
    while (c > 0) {
        // The thread that moves the countdown from 1 to 0 gets the failure, so two threads cannot
        // both take it. Armed with 3, attempts find 3, 2 and 1, and the third returns true. A lost
        // exchange reloads c and tries again.
        if (g_countdown.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return c == 1;
    }
    return false;
}

void* Allocate(std::size_t cb) noexcept {
    if (ShouldFail()) return nullptr;
    // Without this, cb + kHeader would wrap for a huge request and malloc would return a block far
    // too small.
    if (cb > std::size_t(-1) - kHeader) return nullptr;
    unsigned char* p = static_cast<unsigned char*>(std::malloc(cb + kHeader));
    if (!p) return nullptr;
    const bool counted = t_suspended == 0;
    p[0] = counted ? 1 : 0;
    if (counted) {
        g_live.fetch_add(1, std::memory_order_relaxed);
        g_count.fetch_add(1, std::memory_order_relaxed);
    }
    // The header is as large as the strictest fundamental alignment, so the address after it stays
    // as aligned as malloc's own.
    return p + kHeader;
}

void Free(void* pv) noexcept {
    if (!pv) return;
    unsigned char* p = static_cast<unsigned char*>(pv) - kHeader;
    if (p[0]) g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

void* AllocateOrThrow(std::size_t cb) {
    void* p = Allocate(cb);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void QvxFailNewAfter(long n) { g_countdown.store(n > 0 ? n : 0, std::memory_order_release); }
void QvxNewFailureDisarm() { QvxFailNewAfter(0); }
bool QvxNewFailurePending() { return g_countdown.load(std::memory_order_acquire) > 0; }
unsigned long long QvxNewCount() { return g_count.load(std::memory_order_relaxed); }
long QvxNewLiveBlocks() { return g_live.load(std::memory_order_relaxed); }

// A depth rather than a flag, so that nested suspensions work: the inner one ending leaves the
// outer in force.
QvxNewFailureSuspend::QvxNewFailureSuspend() { ++t_suspended; }
QvxNewFailureSuspend::~QvxNewFailureSuspend() { --t_suspended; }

void* operator new(std::size_t cb) { return AllocateOrThrow(cb); }
void* operator new[](std::size_t cb) { return AllocateOrThrow(cb); }
void* operator new(std::size_t cb, const std::nothrow_t&) noexcept { return Allocate(cb); }
void* operator new[](std::size_t cb, const std::nothrow_t&) noexcept { return Allocate(cb); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
