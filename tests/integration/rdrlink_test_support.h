// What the reader library's multi-process tests share: the CT-API program's log files read back,
// the files a program writes to say how far it got, an event that a program of any user can open,
// one run of the session helper with its log, and card events around back-to-back commands.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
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

// The card goes and comes in the middle of a program's back-to-back commands and right after they
// stop: each change must reach `changed` (the program's card-tracking event), whoever takes the
// reader's messages at that moment (the line's read thread, or the program's own thread while its
// commands follow each other), and every command must be answered. `command` runs one command and
// says whether it was answered; `remove` and `insert` move the card.
inline void ExpectCardEventsAroundBackToBackCommands(HANDLE changed, const std::function<bool()>& command,
                                                     const std::function<bool()>& remove,
                                                     const std::function<bool()>& insert) {
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "right after the commands" : "during the commands");
        std::atomic<bool> stop{false};
        std::atomic<int> done{0}, failed{0};
        std::thread commands([&] {
            while (!stop) {
                if (!command()) ++failed;
                ++done;
            }
        });
        // Long enough for the last round's card events to be old news: the commands take the
        // reader's messages themselves again.
        const auto began = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - began < std::chrono::seconds(10) &&
               (done < 20 || std::chrono::steady_clock::now() - began < std::chrono::milliseconds(300)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(done.load(), 20);
        if (stopFirst) {
            stop = true;
            commands.join();
        }
        EXPECT_TRUE(remove());
        EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0) << "the removal";
        EXPECT_TRUE(insert());
        EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0) << "the insertion";
        stop = true;
        if (commands.joinable()) commands.join();
        EXPECT_EQ(failed.load(), 0);
    }
}

}  // namespace rdrlink_test
