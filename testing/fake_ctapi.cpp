/*
 * Turns each scripting call of a test into a call of the matching FakeCtapi export, looked up by
 * name and cast to one of the function types below. The script and log live in the library, not in
 * this object, so handles on the same loaded library share them.
 */
#include "testing/fake_ctapi.h"

namespace testing_support {
namespace {

using ResetFn = void (*)();
using ScriptDataFn = void (*)(const unsigned char*, unsigned int, signed char, const unsigned char*,
                              unsigned int);
using ScriptInfoFn = void (*)(const char*, signed char, const char*);
using ScriptInfoForFn = void (*)(const char*, const char*, signed char, const char*);
using ForceFn = void (*)(const char*, long);
using ThrowFn = void (*)(const char*, int);

}  // namespace

// Clears whatever script and log an earlier user of the still loaded library left behind.
FakeCtapi::FakeCtapi(const char* libraryName) : library_(libraryName, "fake CT-API library") { Reset(); }

FakeCtapi::~FakeCtapi() {
    if (library_.IsLoaded()) Reset();
}

void FakeCtapi::Reset() { library_.Need<ResetFn>("FakeCtapiReset")(); }

// The library copies both byte ranges, so these local vectors need to last only for the call.
void FakeCtapi::Data(const std::string& commandHex, signed char result, const std::string& answerHex) {
    auto command = HexBytes(commandHex);
    auto answer = HexBytes(answerHex);
    library_.Need<ScriptDataFn>("FakeCtapiScriptData")(
        command.data(), static_cast<unsigned int>(command.size()), result, answer.data(),
        static_cast<unsigned int>(answer.size()));
}

void FakeCtapi::Info(const std::string& request, signed char result, const std::string& answer) {
    library_.Need<ScriptInfoFn>("FakeCtapiScriptInfo")(request.c_str(), result, answer.c_str());
}

void FakeCtapi::InfoFor(const std::string& request, const std::string& bodyContains, signed char result,
                        const std::string& answer) {
    library_.Need<ScriptInfoForFn>("FakeCtapiScriptInfoFor")(request.c_str(), bodyContains.c_str(), result,
                                                             answer.c_str());
}

// A forced CT_data result beats scripted answers and returns length 0, while "Source" changes just
// the sender address and leaves the answer in place.
void FakeCtapi::Force(const std::string& entry, long result) {
    library_.Need<ForceFn>("FakeCtapiForceResult")(entry.c_str(), result);
}

// A throw is checked before forced results and scripts, and stays until kind 0 or Reset.
void FakeCtapi::Throw(const std::string& entry, int kind) {
    library_.Need<ThrowFn>("FakeCtapiThrow")(entry.c_str(), kind);
}

std::vector<std::string> FakeCtapi::Log() const { return library_.Log<unsigned int>("FakeCtapiGetLog"); }

std::string FakeCtapi::LogText() const { return library_.LogText<unsigned int>("FakeCtapiGetLog"); }

}  // namespace testing_support
