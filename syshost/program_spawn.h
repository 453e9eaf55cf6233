// Starting a program of the root from the host: a Windows command line's program found in the
// root ("x.exe" may be the program "x"), %SystemRoot% and its kin expanded, and the process
// spawned with its standard streams on /dev/null and SIGPIPE at its default. Waiting for it is the
// caller's business.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace syshost {

std::string ExpandWindowsVariables(const std::string& text);
// The program file of a command line's program: a Linux path as it is, a Windows path in the root.
std::optional<std::filesystem::path> ProgramFile(const std::string& program);
// 0 with `pid` set, or the Win32 error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED).
std::uint32_t SpawnProgram(const std::filesystem::path& program, std::vector<std::string> argv,
                           std::vector<std::string> environment, pid_t& pid);

}  // namespace syshost
