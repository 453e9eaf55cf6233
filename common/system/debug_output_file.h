// The log file channel: every write opens the file, appends the text with a time head on each
// line, and closes it again, so several processes can share a file and nothing is lost when a
// process ends abruptly. Rotation of older generations happens once, when the file is set.
#pragma once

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
    // base.log without rotation, opened by a line of dashes.
    BOOL SetSingleFile(const std::string& basePath);

    void SetTimeStamp(BOOL on) { timeStamp_ = on; }
    const std::string& GetFileName() const { return fileName_; }

private:
    std::string LineHead() const;

    BOOL open_ = FALSE;
    std::string fileName_;
    BOOL timeStamp_ = TRUE;
    BOOL firstWrite_ = FALSE;
    std::mutex mutex_;
};
