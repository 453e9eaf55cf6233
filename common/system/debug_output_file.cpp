#include "common/system/debug_output_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/base/local_time.h"
#include "platform/base/root.h"

namespace {

std::string Generation(const std::string& base, int generation) {
    if (generation == 0) return base + ".log";
    char number[16];
    std::snprintf(number, sizeof number, "%03d", generation);
    return base + "." + number + ".log";
}

}  // namespace

BOOL CDebugOutputFile::SetFileName(const std::string& path) {
    std::lock_guard guard(mutex_);
    fileName_ = path;
    open_ = FALSE;
    firstWrite_ = TRUE;
    return TRUE;
}

BOOL CDebugOutputFile::SetRotatingFile(const std::string& basePath, int generations) {
    if (generations == 0) generations = 5;
    if (generations != -1) {
        // Failing deletes and moves cost old logs, never the caller's work.
        std::error_code ec;
        if (auto oldest = platform::MapWindowsPath(Generation(basePath, generations)))
            std::filesystem::remove(*oldest, ec);
        for (int k = generations; k >= 1; --k) {
            auto from = platform::MapWindowsPath(Generation(basePath, k - 1));
            auto to = platform::MapWindowsPath(Generation(basePath, k));
            if (from && to && std::filesystem::exists(*from, ec)) std::filesystem::rename(*from, *to, ec);
        }
    }
    SetFileName(basePath + ".log");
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
        // Created when missing, never truncated; appended at the end even when another
        // process wrote in between.
        std::ofstream file(*path, std::ios::binary | std::ios::app);
        if (!file) return;
        open_ = TRUE;
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        file.flush();
        file.close();
        open_ = FALSE;
        firstWrite_ = FALSE;
    } catch (...) {
        // A log text is never worth the caller's operation.
    }
}

BOOL CDebugOutputFile::Close() {
    open_ = FALSE;
    return TRUE;
}
