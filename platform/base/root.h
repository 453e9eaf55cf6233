// The root folder of this emulated machine, and the mapping of Windows paths into it.
// Windows paths stay Windows paths in the system's code; they become Linux paths here, at the file
// boundary, and nowhere else. A mapped path never leaves the root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The root folder: $KAVIRA_ROOT, or /var/lib/kavira when it is not set. Read on every call, so a
// test that points KAVIRA_ROOT elsewhere is seen at once.
std::filesystem::path RootFolder();
// Whether `root` (a RootFolder() kept earlier) is the root now; costs no allocation when the root is
// named in the environment, as on the paths that ask on every call.
bool IsCurrentRoot(const std::string& root);

// "C:\Program Files\x" -> <root>/c/Program Files/x. The drive letter becomes a lower-case folder,
// "\" and "/" both separate, existing components are matched without regard to case, "." is
// dropped and ".." stops at the drive folder. A relative path is taken from the process's current
// Windows folder. Device and UNC paths ("\\.\", "\\server\") are not files: nothing is returned.
std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath);

// The Windows form of a Linux path inside the root ("<root>/c/x/y" -> "C:\x\y"); nothing for a
// path outside the root.
std::optional<std::string> ToWindowsPath(const std::filesystem::path& path);

// The process's current Windows folder (initially "C:\"), used for relative paths.
std::string GetCurrentWindowsFolder();
// Sets it; the folder is normalised to an absolute Windows path. False for a device/UNC path.
bool SetCurrentWindowsFolder(std::string_view windowsFolder);

}  // namespace platform
