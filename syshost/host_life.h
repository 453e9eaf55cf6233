// The host's side of the word its clients read to know it lives (platform/client/host/host_life.h): a
// memory file with a robust mutex the constructing thread (the host's main thread) holds until the
// object goes or the process ends. Not the object tables (shared_tables.h).
#pragma once

#include "platform/base/unique_fd.h"

namespace syshost {

class HostLife {
public:
    HostLife();
    // Marks the host as ended before the memory goes.
    ~HostLife();
    HostLife(const HostLife&) = delete;
    HostLife& operator=(const HostLife&) = delete;

    // A read-only descriptor of the memory file, handed to each process; invalid when it could not
    // be made (the clients then learn of the host's end from their connection alone).
    int ReadOnlyFd() const { return readOnly_.Get(); }

private:
    platform::UniqueFd memfd_;
    platform::UniqueFd readOnly_;
    void* mapping_ = nullptr;
};

}  // namespace syshost
