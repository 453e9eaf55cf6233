/*
 * Checks the exact text the service manager produces, without opening a service. State names,
 * start types and system error messages come from static functions, while the dependent lines are
 * printed through a recording subclass and compared as one string. Value formatting is tested on
 * FormatPrintValues directly. The expected strings are literal, so padding, quotes and line ends
 * count too.
 */
#include "common/system/service_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.h"
#include "testing/recording_service_manager.h"

namespace {

using RecordingManager = testing_support::RecordingServiceManager;

TEST(ServiceManagerTexts, StatesAndStartTypes) {
    const char* states[] = {"Unknown",          "Stopped",       "Start Pending", "Stop Pending", "Started",
                            "Continue Pending", "Pause Pending", "Paused",        "Unknown"};
    // The array index is the state code. Codes 0 and 8 lie just outside the defined states 1 to 7,
    // and both must fall back to "Unknown".
    for (DWORD state = 0; state <= 8; ++state) EXPECT_EQ(CServiceManager::GetStateText(state), states[state]);
    EXPECT_EQ(CServiceManager::GetStartTypeText(2), "Automatic");
    EXPECT_EQ(CServiceManager::GetStartTypeText(3), "Manual");
    EXPECT_EQ(CServiceManager::GetStartTypeText(4), "Disabled");
    EXPECT_FALSE(CServiceManager::GetStartTypeText(5));
}

TEST(ServiceManagerTexts, DependentLines) {
    RecordingManager manager;
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_RUNNING;
    QUERY_SERVICE_CONFIGA config{};
    config.dwStartType = SERVICE_AUTO_START;
    manager.PrintDependent(1, status, "cardsvc", "Kavira PC/SC Service", &config);
    // A configuration with a start type that has no text prints "?", just like the null
    // configuration below.
    config.dwStartType = 5;
    manager.PrintDependent(12, status, "b", "B", &config);
    status.dwCurrentState = SERVICE_STOPPED;
    manager.PrintDependent(3, status, "c", "C", nullptr);
    EXPECT_EQ(manager.text,
              "      1. (Started/Automatic) cardsvc (\"Kavira PC/SC Service\")\n"
              "     12. (Started/?) b (\"B\")\n"
              "      3. (Stopped/?) c (\"C\")\n");
}

// Conversions that run out of values vanish while the text around them stays: two values for three
// %s leave "local: " directly before the line end. A null string and a lone % at the end print
// nothing either.
TEST(ServiceManagerTexts, PrintReadsOnlyTheValuesItWasGiven) {
    struct Case {
        const char* format;
        std::vector<CPrintValue> values;
        const char* expected;
    } cases[] = {
        {"\n%s failed to start on host %s: %s\n",
         {"svc", "local"},
         "\nsvc failed to start on host local: \n"},
        {"%s and %d and %s", {}, " and  and "},
        {"%d%%|%5u|%-4s|%04X", {-3, 42u, "ab", 0xBEEFu}, "-3%|   42|ab  |BEEF"},
        {"%s", {static_cast<const char*>(nullptr)}, ""},
        {"%3s.", {std::string("7")}, "  7."},
        {"trailing %", {"x"}, "trailing "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatPrintValues(c.format, c.values.data(), static_cast<int>(c.values.size())), c.expected)
            << c.format;
    }
}

TEST(ServiceManagerTexts, ErrorTexts) {
    char buffer[200];
    EXPECT_TRUE(CServiceManager::FormatErrorText(ERROR_SERVICE_NOT_ACTIVE, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), "The service has not been started.");
    // The buffer must hold the text and 14 more characters.
    const size_t length = std::string(buffer).size();
    // The text has 33 characters, so 46 bytes are refused and 47 accepted. The length is taken
    // beforehand because a refusal empties the buffer.
    EXPECT_FALSE(
        CServiceManager::FormatErrorText(ERROR_SERVICE_NOT_ACTIVE, buffer, static_cast<DWORD>(length + 13)));
    EXPECT_EQ(std::string(buffer), "");
    EXPECT_TRUE(
        CServiceManager::FormatErrorText(ERROR_SERVICE_NOT_ACTIVE, buffer, static_cast<DWORD>(length + 14)));
}

}  // namespace
