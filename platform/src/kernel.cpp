// Kernel functions: critical sections, thread identity, timing, MulDiv.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "windows.h"

namespace {

// The section's lock word: 0 free, 1 held, 2 held with a thread waiting.
// Taking a free lock is one compare-and-swap, giving it back one exchange;
// the kernel is called only when a thread has to wait.
using LockWord = std::atomic<int>;
LockWord* Word(LPCRITICAL_SECTION cs) { return reinterpret_cast<LockWord*>(cs->Opaque); }

static_assert(sizeof(LockWord) <= sizeof(CRITICAL_SECTION::Opaque), "lock word fits the section");
static_assert(LockWord::is_always_lock_free, "lock word is a plain atomic");

void FutexWait(LockWord* w, int expected) {
    syscall(SYS_futex, reinterpret_cast<int*>(w), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void FutexWakeOne(LockWord* w) { syscall(SYS_futex, reinterpret_cast<int*>(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void LockSlow(LockWord* w) {
    // Marked contended before sleeping, so that the holder wakes a waiter.
    while (w->exchange(2, std::memory_order_acquire) != 0) FutexWait(w, 2);
}

inline void LockWordTake(LockWord* w) {
    int expected = 0;
    if (!w->compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) LockSlow(w);
}

inline bool LockWordTry(LockWord* w) {
    int expected = 0;
    return w->compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

inline void LockWordGive(LockWord* w) {
    if (w->exchange(0, std::memory_order_release) == 2) FutexWakeOne(w);
}

thread_local DWORD t_lastError = 0;

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionAndSpinCount(cs, 0); }

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
    // Re-entry is counted here by the owning thread.
    new (cs->Opaque) LockWord(0);
    cs->RecursionCount = 0;
    cs->OwningThread = 0;
    cs->SpinCount = dwSpinCount;
    return TRUE;
}

// The owner is read by other threads without the lock: only the owner ever
// finds its own id there, so a relaxed read is enough.
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    const DWORD self = GetCurrentThreadId();
    if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == self) {
        ++cs->RecursionCount;
        return;
    }
    LockWordTake(Word(cs));
    __atomic_store_n(&cs->OwningThread, self, __ATOMIC_RELAXED);
    cs->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    const DWORD self = GetCurrentThreadId();
    if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == self) {
        ++cs->RecursionCount;
        return TRUE;
    }
    if (!LockWordTry(Word(cs))) return FALSE;
    __atomic_store_n(&cs->OwningThread, self, __ATOMIC_RELAXED);
    cs->RecursionCount = 1;
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (--cs->RecursionCount != 0) return;
    __atomic_store_n(&cs->OwningThread, DWORD(0), __ATOMIC_RELAXED);
    LockWordGive(Word(cs));
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    Word(cs)->~LockWord();
    cs->RecursionCount = 0;
    cs->OwningThread = 0;
}

namespace {
// Initial-exec: a plain read of the thread's block, without a call into the
// dynamic loader on every lock.
__thread DWORD t_threadId __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

DWORD WINAPI GetCurrentThreadId(void) {
    if (!t_threadId) t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
    return t_threadId;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    timespec ts;
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

ULONGLONG WINAPI GetTickCount64(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) return FALSE;
    lpFrequency->QuadPart = 1000000000LL;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) return FALSE;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return TRUE;
}

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// a*b/c with a 64-bit product, rounded half away from zero; -1 when c is 0 or
// the result does not fit in an int.
int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator) {
    if (nDenominator == 0) return -1;
    const int64_t product = static_cast<int64_t>(nNumber) * nNumerator;
    const bool negative = (product < 0) != (nDenominator < 0);
    const uint64_t num = product < 0 ? 0 - static_cast<uint64_t>(product) : static_cast<uint64_t>(product);
    const uint64_t den = nDenominator < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(nDenominator))
                                          : static_cast<uint64_t>(nDenominator);
    uint64_t q = num / den;
    if ((num % den) * 2 >= den) ++q;
    if (negative) {
        if (q > uint64_t{1} << 31) return -1;
        return static_cast<int>(0 - static_cast<int64_t>(q));
    }
    if (q > 0x7FFFFFFFu) return -1;
    return static_cast<int>(q);
}

int WINAPI lstrlenA(LPCSTR lpString) {
    if (!lpString) return 0;
    return static_cast<int>(strlen(lpString));
}

int WINAPI lstrlenW(LPCWSTR lpString) {
    if (!lpString) return 0;
    int n = 0;
    while (lpString[n]) ++n;
    return n;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }

}  // extern "C"
