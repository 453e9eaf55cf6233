// The layout of the version stamp inside its ELF note, shared by the reader and by tests that
// write stamped files (the build writes the same layout from cmake/VersionStamp.cmake): the file
// and product version as four 16-bit numbers each, little-endian, then pairs of zero-terminated
// texts (name, value) ended by an empty name. Not the ELF parsing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/version_stamp.h"

namespace platform {

inline constexpr char kVersionNoteOwner[] = "KAVIRA";
inline constexpr std::uint32_t kVersionNoteType = 0x4B560001u;
inline constexpr char kVersionNoteSection[] = ".note.kavira.version";

std::vector<std::uint8_t> EncodeVersionStamp(const VersionStamp& stamp);
// Nothing when the data is shorter than the numbers or a text runs past its end.
std::optional<VersionStamp> DecodeVersionStamp(const std::uint8_t* data, std::size_t size);

}  // namespace platform
