// The API log: one line per entry and exit of an operation, "YYYYMMDDhhmmss : tag : text;", appended
// to a file in the signature API's folder that belongs to its user alone. Written when the entry's level
// passes the mask (every entry has level 1); control characters in it are escaped (\xNN). One
// process-wide instance, used from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

class C_ZkaSigLog {
public:
    static C_ZkaSigLog& Instance();

    // The file (`name` below `folder`, checked by NameInsideFolder) and the level mask; a name that
    // could leave the folder is refused (a line on the standard error stream) and switches the log off.
    void SetUp(const std::filesystem::path& folder, const std::string& name, int mask);
    void SetMask(int mask) { m_mask.store(mask); }
    int Mask() const { return m_mask.load(); }

    void Write(const std::string& tag, const std::string& text, int level = 1);

private:
    std::atomic<int> m_mask{0};
    std::mutex m_mutex;
    std::filesystem::path m_folder;
    std::vector<std::string> m_components;
};

// `text` with every control character (below 0x20, and 0x7F) written as \xNN, so that what a caller
// gives (an algorithm identifier, a reader name, a file name) can neither add a line nor a zero byte
// to the log.
std::string LogSafeText(const std::string& text);

// The log line's head: the clock's local time as fourteen digits.
std::string ZkaSigLogTime();

// Writes a line of the API log at level 1.
inline void ApiLog(const std::string& tag, const std::string& text) { C_ZkaSigLog::Instance().Write(tag, text); }
