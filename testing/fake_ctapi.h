// Test-side handle on the scripted CT-API library (testing/fake_ctapi_library.cpp): loads it by its
// Windows name, holds a reference for the test's duration, and scripts and reads it. The code under
// test binds the same loaded library by the same name.
#pragma once

#include <string>
#include <vector>

#include "testing/scripted_library.h"

namespace testing_support {

class FakeCtapi {
public:
    // "fakectapi.dll" exports every entry point under both name sets; "fakectapimin.dll" only
    // CT_init, CT_data, CT_close; "fakectapinoclose.dll" lacks CT_close.
    explicit FakeCtapi(const char* libraryName = "fakectapi.dll");
    ~FakeCtapi();

    bool IsLoaded() const { return library_.IsLoaded(); }

    // Answer and result of CT_data for a command, both in hex ("20 11 01 00 00"); an empty
    // command scripts the answer to every unscripted command.
    void Data(const std::string& commandHex, signed char result, const std::string& answerHex);
    void Info(const std::string& request, signed char result, const std::string& answer);
    // The answer for a request whose body contains `bodyContains`; it wins over Info's.
    void InfoFor(const std::string& request, const std::string& bodyContains, signed char result,
                 const std::string& answer);
    // Forces an entry's result ("CT_init", "CT_data", "CT_close", "CT_info", "GetPid",
    // "ConfigurePorts", "FwTPx"); "Source" names the address every CT_data answer comes from.
    void Force(const std::string& entry, long result);
    // kind 1: std::runtime_error, 2: an int, 0: stop throwing ("CT_init", "CT_data", "CT_close",
    // "CT_info").
    void Throw(const std::string& entry, int kind);
    // The calls received, one entry each, and clears nothing.
    std::vector<std::string> Log() const;
    // The same as one text, each call followed by "\n" (request bodies keep their own line ends).
    std::string LogText() const;
    void Reset();

private:
    ScriptedLibrary library_;
};

}  // namespace testing_support
