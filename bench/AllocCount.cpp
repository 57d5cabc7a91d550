// Counts every operator new and new[] of the process: the replaceable
// allocation functions, linked into each benchmark binary.
#include "bench/BenchKit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so allocations made by static constructors before main already count.
// Relaxed order suffices because only the total matters and no other data is published through it.
std::atomic<uint64_t> g_cNew{0};

// Counts the request before malloc runs, so a failed request counts too. Failure comes back as
// null: the nothrow forms pass it on, the others go through OrThrow.
void* Allocate(std::size_t cb) {
    g_cNew.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which OrThrow would take for exhausted memory, so a request for 0
    // bytes asks for 1.
    return std::malloc(cb ? cb : 1);
}

void* AllocateAligned(std::size_t cb, std::align_val_t al) {
    g_cNew.fetch_add(1, std::memory_order_relaxed);
    // posix_memalign takes only multiples of sizeof(void*), so on a 64-bit target an alignment of
    // 4 is raised to 8, while 64 stays 64.
    const std::size_t a = static_cast<std::size_t>(al) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(al);
    void* p = nullptr;
    return posix_memalign(&p, a, cb ? cb : 1) == 0 ? p : nullptr;
}

void* OrThrow(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

uint64_t bench::HeapAllocCount() { return g_cNew.load(std::memory_order_relaxed); }

void* operator new(std::size_t cb) { return OrThrow(Allocate(cb)); }
void* operator new[](std::size_t cb) { return OrThrow(Allocate(cb)); }
void* operator new(std::size_t cb, const std::nothrow_t&) noexcept { return Allocate(cb); }
void* operator new[](std::size_t cb, const std::nothrow_t&) noexcept { return Allocate(cb); }
void* operator new(std::size_t cb, std::align_val_t al) { return OrThrow(AllocateAligned(cb, al)); }
void* operator new[](std::size_t cb, std::align_val_t al) { return OrThrow(AllocateAligned(cb, al)); }
void* operator new(std::size_t cb, std::align_val_t al, const std::nothrow_t&) noexcept { return AllocateAligned(cb, al); }
void* operator new[](std::size_t cb, std::align_val_t al, const std::nothrow_t&) noexcept { return AllocateAligned(cb, al); }

// free releases memory from both malloc and posix_memalign, so the delete forms below can ignore
// size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
