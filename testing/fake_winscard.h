// Test-side handle on the scripted smart-card library (testing/fake_winscard_library.cpp): loads
// it by its Windows name, holds a reference for the test's duration, and scripts and reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "testing/scripted_library.h"

namespace testing_support {

class FakeWinScard {
public:
    // "fakewinscard.dll" exports all 18 functions the suite binds; "fakewinscardold.dll" lacks
    // SCardAccessStartedEvent and SCardReleaseStartedEvent.
    explicit FakeWinScard(const char* libraryName = "fakewinscard.dll");
    ~FakeWinScard();

    // A reader with its event state (SCARD_STATE_*) and the ATR in hex.
    void AddReader(const std::string& name, DWORD state, const std::string& atrHex = std::string());
    void AddGroup(const std::string& name);
    // The reader and group lists handed out byte for byte, whatever their form.
    void SetRawLists(const std::string& readers, const std::string& groups);
    // The answer to a control code (input and output in hex; an empty input answers any input).
    void Control(DWORD code, const std::string& inputHex, LONG result, const std::string& outputHex);
    void Force(const std::string& function, LONG result);
    void SetStartedEvent(std::uintptr_t token);
    DWORD OutstandingMemory() const;
    std::vector<std::string> Log() const;
    void Reset();

private:
    ScriptedLibrary library_;
};

}  // namespace testing_support
