// Appending to a file that belongs to its user alone: logs of card traffic and the like. A file
// that is missing is made readable and writable by its user only; a link in the file's place is
// not followed. Not a file class: one append per call, at the end whoever wrote before.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Appends the bytes; false when the file cannot be opened or not all of them were written.
bool AppendToPrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
