// Looking into the system host of the current root: its process id and how many objects, named
// objects, processes and handles it holds. For tests and diagnostics; the system's code never needs it.
#pragma once

#include <cstdint>

namespace platform::client {

struct HostCounts {
    std::uint32_t objects = 0;
    std::uint32_t named = 0;
    std::uint32_t processes = 0;
    std::uint32_t handles = 0;
};

bool QueryHostCounts(HostCounts& counts);
// 0 when the host cannot be reached.
std::uint32_t HostProcessId();

}  // namespace platform::client
