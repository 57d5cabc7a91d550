// Live instances of the container module's own classes. Each count moves by
// interlocked increment in the constructor and decrement in the destructor;
// leak checks read them.
#pragma once

#include "support/sdk.h"

LONG QvxLiveContainerObjects();
LONG QvxLivePageObjects();
LONG QvxLiveLinkBuffers();
