// The identity of the calling thread as a mutex owner (process index and thread index in one word),
// and what happens to the mutexes a thread still owns when it ends: they become abandoned, and the
// next waiter gets them with an abandoned result. The host does the same when a whole process goes.
#pragma once

#include <cstdint>

namespace platform::client {

// The owner word of the calling thread; 0 when no thread index is left or no host connection exists.
std::uint32_t CurrentOwnerWord();
// Bookkeeping of mutexes the thread owns, so that thread exit only searches when it must.
void NoteMutexAcquired();
void NoteMutexReleased();

}  // namespace platform::client
