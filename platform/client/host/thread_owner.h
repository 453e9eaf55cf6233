// The identity of the calling thread as a mutex owner (process index and thread index in one word),
// and what happens to the mutexes a thread still owns when it ends: they become abandoned, and the
// next waiter gets them with an abandoned result. The host does the same when a whole process goes.
#pragma once

#include <cstdint>

#include "platform/client/host/syshost_connection.h"

namespace platform::client {

// What every take and release of a mutex reads: the thread's owner word for the process index it was
// made with, and how many mutexes the thread owns. Trivially made (zero), so that reaching it costs
// no first-use check, and in the static TLS block, so that it costs no lookup call either (it is a
// few bytes: a library loaded later finds room for them there). The owner record whose end abandons
// what the thread still owns (thread_owner.cpp) is made by the first owner word the thread asks for.
struct OwnerCache {
    std::uint32_t process;  // 0: nothing cached
    std::uint32_t word;
    std::uint32_t owned;
    // Set when the thread's owner record goes. A static's destructor that runs on the thread after
    // that (at exit) may no longer use its index, which may be another thread's by then: it takes one
    // of its own (kept to the end: the process is ending, and the host abandons what it still owns).
    bool ownerGone;
    std::uint32_t lateIndex;
};
extern constinit thread_local OwnerCache t_ownerCache [[gnu::tls_model("initial-exec")]];

// The owner word for `process` when the thread has none cached for it yet; 0 when no thread index
// is left.
std::uint32_t MakeOwnerWord(std::uint32_t process);

// The owner word of the calling thread; 0 when no thread index is left or no host connection exists.
inline std::uint32_t CurrentOwnerWord() {
    const std::uint32_t process = ProcessIndex();
    if (process == 0) return 0;
    if (t_ownerCache.process == process) return t_ownerCache.word;
    return MakeOwnerWord(process);
}

// Bookkeeping of mutexes the thread owns, so that thread exit only searches when it must.
inline void NoteMutexAcquired() { ++t_ownerCache.owned; }
inline void NoteMutexReleased() {
    if (t_ownerCache.owned > 0) --t_ownerCache.owned;
}

}  // namespace platform::client
