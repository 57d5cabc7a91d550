// Bytes the container itself copies or moves (not the hosted DMOs), for the
// benchmarks that check that plain input and direct output copy nothing.
#pragma once

#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t>& QvxContainerBytesCopied() {
    static std::atomic<uint64_t> s_cb{0};
    return s_cb;
}

inline void QvxCountCopy(uint64_t cb) { QvxContainerBytesCopied().fetch_add(cb, std::memory_order_relaxed); }
