// The handle type of kernel objects (events, mutexes, files, ...) as the Win32-shaped functions
// hand it out: a process-local value that fits in 32 bits, so that the system's code may pass a
// handle as a 32-bit word and back. Only the type lives here; the functions that open, wait on and
// close handles belong to the layer that owns the objects.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// A handle as a 32-bit word and back. The signed form keeps INVALID_HANDLE_VALUE intact.
inline DWORD HandleToULong(HANDLE h) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(h)); }
inline LONG HandleToLong(HANDLE h) { return static_cast<LONG>(reinterpret_cast<std::intptr_t>(h)); }
inline HANDLE LongToHandle(LONG value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
inline HANDLE ULongToHandle(DWORD value) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)); }
