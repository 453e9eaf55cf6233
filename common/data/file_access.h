// The file boundary of the data classes: Windows paths mapped into the root, whole-file and
// positioned reads and writes, and failures as Win32 error numbers. Not a file class of its own;
// the byte block, the ini file and the XML document call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace data_files {

// The Linux path of a Windows path, or nothing (error ERROR_PATH_NOT_FOUND) for a device path.
std::optional<std::filesystem::path> Map(std::string_view windowsPath, DWORD& error);

// The Win32 number for a failed open of `path`: missing folder, missing file, or refused.
DWORD OpenError(const std::filesystem::path& path, bool forWriting);

// Reads `count` bytes from `offset`; false with an error number when the file cannot be opened,
// the offset lies beyond its end, or fewer bytes than asked for could be read. With count
// npos, reads the rest of the file.
inline constexpr std::uint64_t kRest = ~std::uint64_t{0};
bool Read(std::string_view windowsPath, std::uint64_t offset, std::uint64_t count, std::string& bytes,
          DWORD& error);

// Writes the bytes at `offset`, creating the file when it is missing. With `truncate` the file
// ends right after the bytes written.
bool Write(std::string_view windowsPath, std::uint64_t offset, const void* bytes, std::size_t count,
           bool truncate, DWORD& error);

// The file's size; false when it cannot be examined.
bool Size(std::string_view windowsPath, std::uint64_t& size, DWORD& error);

}  // namespace data_files
