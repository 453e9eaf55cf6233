// A debug channel for tests: everything written to it is kept, and the test reads it back whole or
// counts a line in it. Safe to write from several threads.
#pragma once

#include <mutex>
#include <string>

#include "common/system/debug_output.h"

namespace testing_support {

class RecordingDebugOutput : public CDebugOutput {
public:
    BOOL Flush(std::string& pending) override {
        std::lock_guard guard(lock_);
        text_ += pending;
        pending.clear();
        return TRUE;
    }
    std::string Text() {
        std::lock_guard guard(lock_);
        return text_;
    }
    // How often `line` was written.
    int Count(const std::string& line) {
        const std::string text = Text();
        int count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }

private:
    std::mutex lock_;
    std::string text_;
};

}  // namespace testing_support
