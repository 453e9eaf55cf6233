// The readers of the lines other than USB, as the simulator's host plugs them in a root: the
// keyboard reader on "<root>/dev/KBRDR", a parallel-port reader on its port's device.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "simulator/core/sim_line_reader.h"

namespace sim {

// nullptr with the reason in `error` when the line cannot be served (one in use, another user's
// file in its place).
std::unique_ptr<SimLineReader> MakeLineReader(const std::filesystem::path& root, const ReaderModel& model,
                                              std::string& error);

}  // namespace sim
