// The calling thread's connection to the registry store of a root: opened on first use and kept
// for the thread's life (the last two stores a thread used stay open), or until the thread gives it
// to the process's shelf, from which the next thread that needs one takes it. A connection is never
// used by two threads at once, and never in a child process after fork: the child opens its own.
#pragma once

#include <memory>
#include <string>

#include "platform/base/win_types.h"
#include "platform/registry/store_connection.h"

namespace platform::registry {

// <root>/registry.db of the current root. Worked out again only when KAVIRA_ROOT changes.
std::shared_ptr<const std::string> CurrentStoreFile();

// The thread's connection to the store at `file`; ERROR_SUCCESS or why it cannot be opened. A call
// late at exit, after the thread's own objects went, gets a connection of its own in `late`, which
// the caller keeps for as long as it uses `out`.
LONG ThreadConnection(const std::string& file, StoreConnection*& out, std::unique_ptr<StoreConnection>& late);

// Gives the calling thread's connections to the process's shelf (which keeps the few given last
// and closes the others). A worker of a pool calls it each time it goes back to wait: a pool has
// many threads that live long, and any of them may do some registry work now and then (a device's
// arrival or departure runs on whichever is free), each of which would otherwise keep a connection
// of its own (its open files and its page cache) for as long as it lives.
void ShelveThreadConnections();

}  // namespace platform::registry
