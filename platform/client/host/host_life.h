// Whether the host this process is connected to still lives, told without a system call: the host
// hands each process a read-only view of a word that the kernel itself marks when the host ends,
// however it ends (the lock word of a robust mutex that the host's main thread holds for its life).
// Every handle of a host that ended then fails with ERROR_INVALID_HANDLE, on the fast paths too.
#pragma once

#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>


namespace syshost {

// The memory file of the word: this many bytes; the word is the first one, the futex word of a
// process-shared robust pthread mutex.
inline constexpr std::size_t kHostLifeBytes = 4096;
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0);

// Held by a live thread: its id in the word; the kernel replaces it with FUTEX_OWNER_DIED when that
// thread ends, and an unlock at a clean end leaves 0.
inline bool HostLifeWordAlive(std::uint32_t word) {
    return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
}

}  // namespace syshost

namespace platform::client {

// The word of the host of the process's connection; nullptr while there is none.
extern std::atomic<const std::uint32_t*> g_hostLife;

inline bool HostAlive() {
    const std::uint32_t* word = g_hostLife.load(std::memory_order_acquire);
    return word == nullptr || syshost::HostLifeWordAlive(__atomic_load_n(word, __ATOMIC_ACQUIRE));
}

}  // namespace platform::client
