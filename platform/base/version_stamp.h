// The version stamp that the build writes into every program and library (an ELF note), read back
// as a version resource would be: file and product version as four numbers each, and the strings
// (CompanyName, ProductName, FileDescription, FileVersion, ProductVersion, ...).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform {

struct VersionStamp {
    std::array<std::uint16_t, 4> fileVersion{};     // major, minor, build, revision
    std::array<std::uint16_t, 4> productVersion{};  // major, minor, build, revision
    std::map<std::string, std::string> strings;     // "CompanyName" -> "VARNOX", ...
};

// The stamp of the file at `path`, or nothing when the file cannot be read or carries none.
std::optional<VersionStamp> ReadVersionStamp(const std::filesystem::path& path);

}  // namespace platform
