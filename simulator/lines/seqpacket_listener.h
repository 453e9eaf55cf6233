// The listening socket of a simulated line in the root: a SEQPACKET socket at a path, with the
// mode the line needs. A stale socket of this process's user there is replaced; anything else
// (another user's file) is left alone and the line does not start.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/unique_fd.h"

namespace sim {

// An invalid descriptor when the socket cannot be made; `problem` then says why, when another
// user's file stands in the way.
platform::UniqueFd ListenSeqpacket(const std::filesystem::path& path, unsigned mode, std::string& problem);

}  // namespace sim
