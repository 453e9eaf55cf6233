/*
 * Reads /proc afresh on each call and keeps nothing between calls, so a listed process may be gone
 * by the time its name or files are asked for. Ids come from the numeric directory names, a
 * program's name from its exe link with comm as the fallback, and mapped files from the text of
 * maps.
 */
#include "platform/base/process_list.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/root.h"

namespace platform {

namespace {

// The whole name must be a number: "123" gives 123, "self" fails at once, "12a" stops before the
// end, and a number too big for a DWORD is a range error.
std::optional<DWORD> ProcessIdOf(const std::string& name) {
    DWORD id = 0;
    const auto* end = name.data() + name.size();
    const auto [last, ec] = std::from_chars(name.data(), end, id);
    if (ec != std::errc() || last != end || id == 0) return std::nullopt;
    return id;
}

bool EndsWithExeNoCase(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".exe";
}

}  // namespace

std::vector<DWORD> RunningProcessIds() {
    std::vector<DWORD> ids;
    std::error_code ec;
    // An error ends the walk without an exception; the ids found so far are still returned.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec))
        if (auto id = ProcessIdOf(it->path().filename().string())) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string ProcessProgramName(DWORD processId) {
    if (processId == 0) return {};
    const std::filesystem::path proc = "/proc/" + std::to_string(processId);
    std::error_code ec;
    std::string name = std::filesystem::read_symlink(proc / "exe", ec).filename().string();
    if (ec || name.empty()) {
        std::ifstream comm(proc / "comm");
        if (!comm || !std::getline(comm, name)) return {};
    }
    // A program deleted while it runs shows " (deleted)" behind its name.
    if (const auto cut = name.find(" (deleted)"); cut != std::string::npos) name.resize(cut);
    // Comes after the cut above, so that "prog.exe (deleted)" becomes "prog.exe" and then "prog".
    if (EndsWithExeNoCase(name)) name.resize(name.size() - 4);
    return name;
}

std::optional<std::vector<std::string>> ProcessMappedFiles(DWORD processId, DWORD& error) {
    error = ERROR_SUCCESS;
    const std::filesystem::path proc = "/proc/" + std::to_string(processId);
    std::error_code ec;
    if (processId == 0 || !std::filesystem::exists(proc, ec)) {
        error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    std::ifstream maps(proc / "maps");
    std::string line;
    // The first line is read here to tell an unreadable file from a readable one; the loop below
    // then starts with that line.
    if (!maps || !std::getline(maps, line)) {
        // The kernel shows another user's maps to nobody but that user (and root).
        error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    std::set<std::string> seen;
    std::vector<std::string> files;
    do {
        // address perms offset dev inode path: the path starts at the first '/' after the inode.
        const auto slash = line.find('/');
        // Anonymous memory and entries such as [heap] have no slash. In a do-while, continue goes
        // to the condition, which reads the next line.
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        if (const auto cut = path.find(" (deleted)"); cut != std::string::npos) path.resize(cut);
        // Duplicates are found by the Linux path, before it is converted; the result keeps the
        // order of the maps.
        if (!seen.insert(path).second) continue;
        if (auto windows = ToWindowsPath(path)) path = *windows;
        files.push_back(std::move(path));
    } while (std::getline(maps, line));
    return files;
}

}  // namespace platform
