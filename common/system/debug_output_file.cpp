#include "common/system/debug_output_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/base/local_time.h"
#include "platform/base/private_file.h"
#include "platform/base/root.h"
#include "platform/base/text_case.h"

namespace {

std::string Generation(const std::string& base, int generation) {
    if (generation == 0) return base + ".log";
    char number[16];
    std::snprintf(number, sizeof number, "%03d", generation);
    return base + "." + number + ".log";
}

// The generations below `limit` that exist beside the base file (the mapped folder listed once),
// newest first, with their files. Names are matched without regard to case, as the mapped paths
// are; only the names the generation format writes count.
std::vector<std::pair<int, std::filesystem::path>> ExistingGenerations(const std::string& base, int limit) {
    std::vector<std::pair<int, std::filesystem::path>> found;
    auto current = platform::MapWindowsPath(Generation(base, 0));
    if (!current || limit < 1) return found;
    const std::string stem = platform::ToLowerCase(current->filename().string());  // "<name>.log"
    const std::string name = stem.substr(0, stem.size() - 4);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(current->parent_path(), ec)) {
        const std::string file = platform::ToLowerCase(entry.path().filename().string());
        int generation = 0;
        if (file != stem) {
            if (file.size() < name.size() + 6 || file.compare(0, name.size() + 1, name + ".") != 0 ||
                !file.ends_with(".log"))
                continue;
            const std::string digits = file.substr(name.size() + 1, file.size() - name.size() - 5);
            if (digits.empty() || digits.size() > 10 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const long long number = std::stoll(digits);
            if (number < 1 || number >= limit ||
                Generation("", static_cast<int>(number)) != "." + digits + ".log")
                continue;
            generation = static_cast<int>(number);
        }
        found.emplace_back(generation, entry.path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return found;
}

// Moves each existing generation up by one, dropping the one at `generations`; base.log becomes
// base.001.log. Failing deletes and moves cost old logs, never the caller's work.
void ShiftGenerations(const std::string& base, int generations) {
    std::error_code ec;
    if (auto oldest = platform::MapWindowsPath(Generation(base, generations))) std::filesystem::remove(*oldest, ec);
    // The newest first, so the work follows the files there are, never the number asked for.
    for (const auto& [generation, from] : ExistingGenerations(base, generations))
        if (auto to = platform::MapWindowsPath(Generation(base, generation + 1))) std::filesystem::rename(from, *to, ec);
}

}  // namespace

BOOL CDebugOutputFile::SetFileName(const std::string& path) {
    std::lock_guard guard(mutex_);
    fileName_ = path;
    base_.clear();
    open_ = FALSE;
    firstWrite_ = TRUE;
    return TRUE;
}

BOOL CDebugOutputFile::SetRotatingFile(const std::string& basePath, int generations) {
    if (generations == 0) generations = 5;
    if (generations != -1) ShiftGenerations(basePath, generations);
    SetFileName(basePath + ".log");
    std::lock_guard guard(mutex_);
    base_ = basePath;
    generations_ = generations;
    return TRUE;
}

BOOL CDebugOutputFile::SetSingleFile(const std::string& basePath) {
    SetRotatingFile(basePath, -1);
    Write((std::string(79, '-') + "\n").c_str(), TRUE);
    return TRUE;
}

std::string CDebugOutputFile::LineHead() const {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char head[64];
    std::snprintf(head, sizeof head, "\n%02d:%02d:%02d.%08d # ", now.wHour, now.wMinute, now.wSecond,
                  static_cast<int>(ElapsedMs()));
    return head;
}

void CDebugOutputFile::Write(const char* text, BOOL /*newline*/) {
    if (text == nullptr) return;
    try {
        std::lock_guard guard(mutex_);
        if (fileName_.empty()) return;
        auto path = platform::MapWindowsPath(fileName_);
        if (!path) return;
        std::string out;
        if (timeStamp_) {
            const std::string head = LineHead();
            if (firstWrite_) out = head;
            for (const char* p = text; *p != '\0'; ++p) {
                if (*p == '\n')
                    out += head;
                else
                    out += *p;
            }
        } else {
            out = text;
        }
        // A set file at its limit goes to the generations first (a single file keeps one).
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(*path, ec);
        if (!base_.empty() && !ec && size + out.size() > maxBytes_) ShiftGenerations(base_, generations_ > 0 ? generations_ : 1);
        // Created when missing (for this user alone: logs hold card answers), never truncated;
        // appended at the end even when another process wrote in between.
        open_ = TRUE;
        bool written = platform::AppendToPrivateFile(*path, out);
        open_ = FALSE;
        if (written) firstWrite_ = FALSE;
    } catch (...) {
        // A log text is never worth the caller's operation.
    }
}

BOOL CDebugOutputFile::Close() {
    open_ = FALSE;
    return TRUE;
}
