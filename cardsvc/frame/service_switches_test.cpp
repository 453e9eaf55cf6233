#include "cardsvc/frame/service_switches.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceSwitches, OnlyTheRestOfTheLineIsASwitch) {
    struct Case {
        const char* line;
        ServiceAction action;
        bool debug;
    } cases[] = {
        {"", ServiceAction::Run, false},
        {"-Service", ServiceAction::Service, false},
        {"/service", ServiceAction::Service, false},
        {"/RegServer", ServiceAction::RegServer, false},
        {"-UNREGSERVER", ServiceAction::UnregServer, false},
        {"-Debug", ServiceAction::Run, true},
        {"-Debug -RegServer", ServiceAction::RegServer, false},  // "Debug -RegServer" is no switch
        // The rest of the line after the first separator is "Service /Debug": no switch at all.
        {"/Service /Debug", ServiceAction::Run, true},
        {"-Service extra", ServiceAction::Run, false},
        {"Service", ServiceAction::Run, false},
        {"-Embedding", ServiceAction::Run, false},
    };
    for (const auto& c : cases) {
        const ServiceSwitches found = ScanServiceSwitches(c.line);
        EXPECT_EQ(found.action, c.action) << c.line;
        EXPECT_EQ(found.debug, c.debug) << c.line;
    }
}

}  // namespace
