// The user of the machine's own screen: the one whose session is active on seat0, as logind keeps
// it, or for a root that sets it, the uid in the root's "console_uid" file (a file that grants
// rights: trusted only when the root's owner or root made it and nobody else may write it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr char kConsoleUidFile[] = "console_uid";

// The console user, or none when nobody is logged in at the screen (or it cannot be told).
std::optional<std::uint32_t> ConsoleUserId();

// The "ACTIVE_UID=" line of a logind seat file's text.
std::optional<std::uint32_t> SeatActiveUserId(std::string_view seatFileText);

}  // namespace platform
