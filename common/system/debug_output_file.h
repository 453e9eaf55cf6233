// The log file channel: every write opens the file, appends the text with a time head on each
// line, and closes it again, so several processes can share a file and nothing is lost when a
// process ends abruptly. Rotation of older generations happens when the file is set, and again
// whenever a write would take a set file past its size limit (so that no stream of writes, whoever
// causes them, fills the disk).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/system/debug_output.h"

class CDebugOutputFile : public CDebugOutput {
public:
    CDebugOutputFile() = default;

    void Write(const char* text, BOOL newline) override;
    BOOL Close() override;

    // Takes the Windows path as the log file; the next write is the first.
    BOOL SetFileName(const std::string& path);
    // Shifts base.log to base.001.log and so on up to `generations` (0: 5; -1: no rotation),
    // dropping the oldest, then writes to base.log.
    BOOL SetRotatingFile(const std::string& basePath, int generations);
    // base.log without rotation, opened by a line of dashes; at its size limit it becomes base.001.log.
    BOOL SetSingleFile(const std::string& basePath);
    // The size a set file may reach before it is rotated (kDefaultMaxBytes unless set).
    void SetMaxBytes(std::uintmax_t bytes) { maxBytes_ = bytes; }
    static constexpr std::uintmax_t kDefaultMaxBytes = 16u << 20;

    void SetTimeStamp(BOOL on) { timeStamp_ = on; }
    const std::string& GetFileName() const { return fileName_; }

private:
    std::string LineHead() const;

    BOOL open_ = FALSE;
    std::string fileName_;
    // The base path and generations of a set file (empty base: a plain file name, never rotated).
    std::string base_;
    int generations_ = 0;
    std::uintmax_t maxBytes_ = kDefaultMaxBytes;
    BOOL timeStamp_ = TRUE;
    BOOL firstWrite_ = FALSE;
    std::mutex mutex_;
};
