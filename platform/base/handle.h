// The handle type of kernel objects (events, mutexes, files, ...) as the Win32-shaped functions
// hand it out. Only the type lives here; the functions that open, wait on and close handles belong
// to the layer that owns the objects.
#pragma once

#include <cstdint>

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
