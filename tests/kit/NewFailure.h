// Failure injection for operator new in the test binary. The kit replaces the
// global operator new/new[]/delete/delete[] (plain, nothrow and sized forms)
// with versions over malloc that count calls and can be made to fail once:
// the throwing forms then throw std::bad_alloc, the nothrow forms answer null.
//
// A test that fails allocations of the code under test can keep its own
// bookkeeping out of the count with QvxNewFailureSuspend.
#pragma once

#include <cstddef>

// Makes the n-th counted operator new from now (counting from 1) fail once;
// n <= 0 disarms. Replaces any previous arming.
void QvxFailNewAfter(long n);
void QvxNewFailureDisarm();
// Whether an armed failure is still waiting to happen.
bool QvxNewFailurePending();

// Counted operator new calls that succeeded since the process started.
unsigned long long QvxNewCount();
// Counted blocks from operator new not yet deleted.
long QvxNewLiveBlocks();

// While one is alive, operator new on this thread is neither counted nor failed.
class QvxNewFailureSuspend {
public:
    QvxNewFailureSuspend();
    ~QvxNewFailureSuspend();
    QvxNewFailureSuspend(const QvxNewFailureSuspend&) = delete;
    QvxNewFailureSuspend& operator=(const QvxNewFailureSuspend&) = delete;
};
