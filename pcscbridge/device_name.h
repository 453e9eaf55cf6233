// The device name a pcscd reader configuration gives the bridge: "<root folder>:<binding>", the root
// whose resource manager serves the readers and which of its readers the slot follows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pcscbridge {

// A slot follows a reader by its name, or the n-th reader (from 0) of the root's default reader
// group in name order, whichever reader that is at the moment.
struct DeviceName {
    std::string root;
    std::string reader;         // empty when bound by position
    std::size_t position = 0;  // used when `reader` is empty
};

// "/var/lib/kavira:0" or "/var/lib/kavira:VARNOX Kavira pinpad/vinta USB 52". The root is split at the
// first colon (a reader name may hold colons, a root folder rarely does) and must be absolute; a
// binding of digits only is a position; quotes around the whole are dropped. nullopt for anything else.
std::optional<DeviceName> ParseDeviceName(const std::string& quoted);

}  // namespace pcscbridge
