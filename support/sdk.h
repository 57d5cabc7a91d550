// The one place where product code takes the system SDK. Every product source
// includes this header instead of the SDK headers themselves, so that the same
// code compiles against the Windows SDK (mingw-w64) and the Linux platform layer.
#pragma once

// The SDK's own header: the system headers with mingw-w64's gaps covered.
#include "../include/qvxsdk.h"

#include <strmif.h>
#include <ocidl.h>
