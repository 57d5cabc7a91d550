// What the container's in-place face keeps between Process calls when the
// chain cannot work on the caller's bytes directly.
#pragma once

#include "qvxdmo.h"
#include "support/ComPtr.h"

struct InPlaceState {
    // The chain's output not yet written back, oldest first.
    ComPtr<IQvxDmoBuffer> pPending;
    // The caller's bytes as handed to the chain: the caller's memory is
    // written back before the call returns, and a hosted DMO may keep its
    // input buffer longer than that.
    ComPtr<IQvxDmoBuffer> pInput;
    // Silence written in place of output since the stream began: the delay
    // the container itself adds.
    ULONGLONG cbSilence = 0;
    bool fStarted = false;
};
