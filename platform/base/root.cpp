/*
 * Turns Windows paths into paths under the root and back. A path is first split as text into a
 * drive letter and parts, with "." and ".." settled there; the parts are then matched against the
 * disk one folder at a time. Only if a symbolic link was met on the way are the result and the
 * root resolved and compared. The current folder is one value for the whole process, shared by its
 * threads under a mutex, and relative paths are joined to it before they are split.
 */
#include "platform/base/root.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/base/folder_names.h"
#include "platform/base/text_case.h"

namespace platform {
namespace {

// Not recursive, and taken by GetCurrentWindowsFolder, so no caller of MapWindowsPath may hold it.
std::mutex g_currentMutex;
// Stays an absolute path with a drive letter in front; MapWindowsPath takes its first character as
// the drive.
std::string g_currentFolder = "C:\\";

// Splits a Windows path into its drive letter (0 when it has none) and its normalised components.
// Returns false for device and UNC paths.
bool Split(std::string_view path, char& drive, bool& absolute, std::vector<std::string>& parts) {
    drive = 0;
    absolute = false;
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/'))
        return false;
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        drive = static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
        path.remove_prefix(2);
    }
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) absolute = true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            // At the top there is nothing to remove and the ".." is dropped: "C:\..\a\..\b" leaves
            // just "b".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return true;
}

// The existing entry of `folder` whose name equals `name` without regard to case, or `name`; notes
// when the entry is a symbolic link.
std::string MatchComponent(const std::filesystem::path& folder, const std::string& name, bool& link) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(folder / name, ec);
    std::string match = name;
    // An exact match wins over one that differs in case, and spares the search of the folder.
    if (!std::filesystem::exists(status)) {
        auto found = FindNameNoCase(folder, name);
        if (!found) return name;
        match = *found;
        status = std::filesystem::symlink_status(folder / match, ec);
    }
    // Once set it stays set, so one link anywhere in the path is enough for the check in
    // MapWindowsPath.
    link = link || std::filesystem::is_symlink(status);
    return match;
}

// The path with every symbolic link in it followed, a dangling last one included (what a file
// created through it would be); nothing for a loop.
std::optional<std::filesystem::path> Resolve(const std::filesystem::path& path, int depth = 0) {
    // Counts links nested in one another, which ends a loop such as a -> b -> a.
    if (depth > 40) return std::nullopt;
    std::filesystem::path resolved = path.root_path();
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The links before the ".." are already followed, so this is the parent of a link's
            // target, as the kernel would take it.
            resolved = resolved.parent_path();
            continue;
        }
        std::filesystem::path next = resolved / part;
        std::error_code ec;
        // A component that does not exist is no link either and is appended as it is, so paths yet
        // to be created resolve too.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(next, ec))) {
            resolved = std::move(next);
            continue;
        }
        std::filesystem::path target = std::filesystem::read_symlink(next, ec);
        if (ec) return std::nullopt;
        // A relative target counts from the folder that holds the link: /r/c/x -> ../d becomes
        // /r/c/../d and resolves to /r/d.
        auto followed = Resolve(target.is_absolute() ? target : resolved / target, depth + 1);
        if (!followed) return std::nullopt;
        resolved = std::move(*followed);
    }
    return resolved;
}

bool Inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Compares whole components: against /r, /r/c/a gives "c/a", while /rx gives "../rx" and is
    // outside. The folder itself gives "." and counts as inside.
    std::filesystem::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::filesystem::path RootFolder() {
    const char* root = std::getenv("KAVIRA_ROOT");
    if (root != nullptr && *root != '\0') return std::filesystem::path(root);
    return std::filesystem::path("/var/lib/kavira");
}

bool IsCurrentRoot(const std::string& root) {
    const char* named = std::getenv("KAVIRA_ROOT");
    if (named != nullptr && *named != '\0') return root == named;
    return root == RootFolder().string();
}

std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath) {
    char drive = 0;
    bool absolute = false;
    std::vector<std::string> parts;
    // Copied once, so that the whole mapping uses one folder even if another thread changes it
    // meanwhile.
    std::string current = GetCurrentWindowsFolder();
    if (!Split(windowsPath, drive, absolute, parts)) return std::nullopt;
    if (!absolute) {
        // Relative to the current folder (which always has a drive letter).
        char currentDrive = 0;
        bool currentAbsolute = false;
        std::vector<std::string> base;
        Split(current, currentDrive, currentAbsolute, base);
        // A letter other than the current one, as in "D:x" with C: current, skips the join and
        // counts from the top of that drive.
        if (drive == 0 || drive == currentDrive) {
            // Joined before splitting, so that ".." can climb out of the current folder: "C:\Data"
            // with "..\x" gives "C:\Data\..\x", thus the part "x".
            std::string joined = current + "\\" + std::string(windowsPath.substr(drive ? 2 : 0));
            parts.clear();
            Split(joined, drive, absolute, parts);
        }
        if (drive == 0) drive = currentDrive;
    }
    // A path such as "\x" is absolute but names no drive, so it takes the current one.
    if (drive == 0) drive = static_cast<char>(std::tolower(static_cast<unsigned char>(current[0])));
    const std::filesystem::path root = RootFolder();
    std::filesystem::path result = root / std::string(1, drive);
    bool link = false;
    {
        std::error_code ec;
        // The drive folder may itself be a link, and MatchComponent looks only at what lies below
        // it.
        link = std::filesystem::is_symlink(std::filesystem::symlink_status(result, ec));
    }
    for (const auto& part : parts) result /= MatchComponent(result, part, link);
    if (link) {
        // A symbolic link inside the root must not take the path out of it.
        auto real = Resolve(std::filesystem::absolute(result));
        // The root may lie behind a link as well; both sides must be resolved for the comparison
        // to hold. The caller still gets the unresolved path.
        auto realRoot = Resolve(std::filesystem::absolute(root));
        if (!real || !realRoot || !Inside(*real, *realRoot)) return std::nullopt;
    }
    return result;
}

std::optional<std::string> ToWindowsPath(const std::filesystem::path& path) {
    std::filesystem::path root = RootFolder().lexically_normal();
    std::filesystem::path normal = path.lexically_normal();
    std::filesystem::path relative = normal.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    auto it = relative.begin();
    std::string drive = it->string();
    // The root itself gives "." here and has no Windows form, like a folder in the root whose name
    // is not a single letter.
    if (drive.size() != 1 || !std::isalpha(static_cast<unsigned char>(drive[0]))) return std::nullopt;
    std::string result(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0]))));
    result += ":";
    ++it;
    if (it == relative.end()) return result + "\\";
    for (; it != relative.end(); ++it) {
        if (it->empty()) continue;
        result += "\\" + it->string();
    }
    return result;
}

std::string GetCurrentWindowsFolder() {
    std::lock_guard lock(g_currentMutex);
    return g_currentFolder;
}

bool SetCurrentWindowsFolder(std::string_view windowsFolder) {
    char drive = 0;
    bool absolute = false;
    std::vector<std::string> parts;
    if (!Split(windowsFolder, drive, absolute, parts)) return false;
    std::string result;
    // This case goes through the disk and back, so it takes over the case of existing names and
    // fails when a link leads out of the root. A full path is stored with its names as given,
    // without a look at the disk.
    if (!absolute || drive == 0) {
        auto mapped = MapWindowsPath(windowsFolder);
        if (!mapped) return false;
        auto back = ToWindowsPath(*mapped);
        if (!back) return false;
        result = *back;
    } else {
        result = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive)))) + ":";
        for (const auto& part : parts) result += "\\" + part;
        if (parts.empty()) result += "\\";
    }
    // Locked only now, since MapWindowsPath above takes the same mutex.
    std::lock_guard lock(g_currentMutex);
    g_currentFolder = result;
    return true;
}

}  // namespace platform
