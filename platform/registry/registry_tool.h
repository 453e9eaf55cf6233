// The registry editor of a root on the command line (program kvreg): query, add, delete and export
// keys and values, in the manner of Windows' reg tool. For tests, the demo and people; it uses the
// registry functions like any program and has no rights of its own. No import.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace platform::registry {

// Runs one command (`arguments` without the program name); the exit code: 0 done, 1 failed
// (the reason on `err`), 2 bad command line (usage on `err`).
int RunRegistryTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace platform::registry
