// For tests of libraries that report through a log callback (level, text fragment): what the
// callback received, in order, with the text put together and the level of a fragment. One
// collector per test program; the callback is a plain function, as the libraries take it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class LogLines {
public:
    static LogLines& Received() {
        static LogLines lines;
        return lines;
    }
    static void Collect(int level, const char* text) { Received().lines_.emplace_back(level, text); }

    void Clear() { lines_.clear(); }
    std::string Text() const {
        std::string all;
        for (const auto& [level, text] : lines_) all += text;
        return all;
    }
    // The level of the first fragment equal to `text`; -1 when none is.
    int LevelOf(const std::string& text) const {
        for (const auto& [level, line] : lines_)
            if (line == text) return level;
        return -1;
    }

private:
    std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace testing_support
