#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ErrorText, KnownNumbersGiveSystemTexts) {
    struct Case {
        DWORD error;
        const char* text;
    } cases[] = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {WAIT_TIMEOUT, "The wait operation timed out."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ErrorText(c.error), c.text) << c.error;
}

TEST(ErrorText, UnknownNumberIsNamed) { EXPECT_EQ(platform::ErrorText(99999), "Unknown error 99999."); }

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}
