// The console user: the root's own setting first, then logind's seat0.
#include "platform/base/console_user.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/root.h"
#include "platform/base/root_files.h"

namespace platform {

namespace {

constexpr char kSeatFile[] = "/run/systemd/seats/seat0";

// Strict: after trimming, the whole text must be one decimal number that fits 32 bits. "1000\n"
// gives 1000; an empty text, "1000x", "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> ParseUid(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::uint32_t uid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return uid;
}

}  // namespace

// Finds the active user in the text of a seat file, for example 1000 from a line
// "ACTIVE_UID=1000".
std::optional<std::uint32_t> SeatActiveUserId(std::string_view text) {
    static constexpr std::string_view kKey = "ACTIVE_UID=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // The key must open the line, and the first such line decides: if its value does not
        // parse, later lines are not tried.
        if (line.substr(0, kKey.size()) == kKey) return ParseUid(line.substr(kKey.size()));
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ConsoleUserId() {
    struct stat folder {};
    UniqueFd root = OpenFolder(RootFolder(), folder);
    if (root) {
        TrustedOpen how;
        how.flags = O_RDONLY;
        how.singleLink = true;
        std::string why;
        UniqueFd fd = OpenTrustedFile(root.Get(), folder, kConsoleUidFile, how, why);
        if (fd) {
            char buffer[64];
            ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
            // A setting that is there but unreadable names nobody: it must not fall back to the seat.
            if (got <= 0) return std::nullopt;
            return ParseUid(std::string_view(buffer, static_cast<size_t>(got)));
        }
        // Only an absent setting leads on to the seat. One that exists but could not be opened as
        // required names nobody, like an unreadable one.
        if (errno != ENOENT) return std::nullopt;
    }
    std::ifstream seat(kSeatFile);
    if (!seat) return std::nullopt;
    std::stringstream text;
    text << seat.rdbuf();
    return SeatActiveUserId(text.str());
}

}  // namespace platform
