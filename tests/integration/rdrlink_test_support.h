// What the reader library's multi-process tests share: the CT-API program's log files read back,
// the files a program writes to say how far it got, an event that a program of any user can open,
// and one run of the session helper with its log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/system/acl_list.h"
#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/eventually.h"

namespace rdrlink_test {

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the file came within a minute.
inline bool WaitForFile(const std::filesystem::path& file) {
    return testing_support::Eventually([&] { return std::filesystem::exists(file); }, std::chrono::seconds(60));
}

// Runs rdrlink_session_helper with `arguments` and the log file <folder>/<name>.log to its end
// (it must end with 0); the log's text.
inline std::string RunSessionHelper(const std::filesystem::path& folder, const std::string& name,
                                    std::vector<std::string> arguments) {
    const auto log = folder / (name + ".log");
    arguments.push_back(log.string());
    testing_support::ChildProcess child("rdrlink_session_helper", arguments);
    EXPECT_EQ(child.Wait(60000), 0u) << ReadFile(log);
    return ReadFile(log);
}

// An event a worker of any user can open.
class TestEvent {
public:
    explicit TestEvent(std::string name) : name_(std::move(name)) {
        constexpr DWORD kEveryone = 0x131FFFFF;
        CAclList acl(kEveryone, kEveryone, TRUE);
        handle_ = CreateEventA(acl.GetSecurityAttributes(), TRUE, FALSE, name_.c_str());
    }
    ~TestEvent() { CloseHandle(handle_); }
    TestEvent(const TestEvent&) = delete;
    TestEvent& operator=(const TestEvent&) = delete;
    const std::string& Name() const { return name_; }
    bool WaitSet(DWORD ms = 20000) { return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }
    void Set() { SetEvent(handle_); }

private:
    std::string name_;
    HANDLE handle_;
};

}  // namespace rdrlink_test
