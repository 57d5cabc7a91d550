// What a Win32 stand-in answers when its own storage cannot be had: the
// call fails the way the real one does, with ERROR_NOT_ENOUGH_MEMORY as the
// thread's last error, instead of letting std::bad_alloc out.
#pragma once

#include "windows.h"

#include <new>

template <class T>
T QvxNoMemory(T fail) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return fail;
}
inline void QvxNoMemory() { SetLastError(ERROR_NOT_ENOUGH_MEMORY); }
