// The call log of a scripted fake library as its GetLog export hands it out; compiled into the fake
// libraries themselves. The test side reads it back with ScriptedLibrary::Log.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

// Copies the log, one call a line, into `buffer` (at most size - 1 characters and a terminating
// zero) and returns the size of the whole log.
inline std::size_t CopyCallLog(const std::vector<std::string>& log, char* buffer, std::size_t size) {
    std::string all;
    for (const auto& line : log) all += line + "\n";
    if (buffer != nullptr && size > 0) {
        std::size_t n = std::min<std::size_t>(all.size(), size - 1);
        std::memcpy(buffer, all.data(), n);
        buffer[n] = '\0';
    }
    return all.size();
}

}  // namespace testing_support
