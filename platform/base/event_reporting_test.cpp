/*
 * Runs the event source functions against a temporary root and reads back the log file they write.
 * One test follows a source from opening to closing and checks the lines, their number and the
 * file's mode. The other passes bad names and a closed handle and expects an error and an
 * untouched log.
 */
#include "platform/base/event_reporting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/error.h"
#include "platform/base/root_files.h"
#include "testing/temp_root.h"

namespace {

class EventReportingTest : public testing_support::TempRootTest {
protected:
    // Makes only the last folder of the path, so the root itself must exist by now.
    void SetUp() override { std::filesystem::create_directory(root() / platform::kHostLogFolder); }
    // A file that does not exist reads as an empty string, which the refusal test relies on.
    std::string LogText() {
        std::ifstream log(root() / platform::kHostLogFolder / "eventlog.log");
        return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    }
};

TEST_F(EventReportingTest, EntriesAreOneLineEachInTheOwnersFile) {
    HANDLE source = RegisterEventSourceA(nullptr, "cardsvc");
    ASSERT_NE(source, nullptr);
    const char* one[] = {"Handler not installed"};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
    // A text with line ends cannot forge a second entry.
    const char* two[] = {"first\n2026-01-01 00:00:00 Error 0 0x00000000 other: forged", "second"};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 3, 0xC0040BB9, nullptr, 2, 0, two, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));

    const std::string text = LogText();
    // The search begins at the blank after the time, so the test does not depend on the clock.
    EXPECT_NE(text.find(" Information 0 0x00000000 cardsvc: Handler not installed\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Error 3 0xC0040BB9 cardsvc: first 2026-01-01 00:00:00 Error 0 0x00000000 other: forged | "
                        "second\n"),
              std::string::npos)
        << text;
    // Two reports, two line ends: the one inside the first text must have become a blank.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    struct stat info {};
    ASSERT_EQ(::stat((root() / platform::kHostLogFolder / "eventlog.log").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(EventReportingTest, BadSourcesAndHandlesAreRefused) {
    EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterEventSourceA("\\\\server", "cardsvc"), nullptr);
    HANDLE source = RegisterEventSourceA(nullptr, "cardsvc");
    ASSERT_TRUE(DeregisterEventSource(source));
    // The handle was valid once, so this checks that closing it takes effect.
    const char* text[] = {"late"};
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, text, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(source));
    // Neither the refused sources nor the late report may leave anything behind.
    EXPECT_EQ(LogText(), "");
}

}  // namespace
