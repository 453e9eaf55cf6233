// The calling thread's connection to the registry store of a root: opened on first use and kept
// for the thread's life (the last two stores a thread used stay open). A connection is never used
// by two threads, and never in a child process after fork: the child opens its own.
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

}  // namespace platform::registry
