#include "testing/fake_ctapi.h"

#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

using ResetFn = void (*)();
using ScriptDataFn = void (*)(const unsigned char*, unsigned int, signed char, const unsigned char*,
                              unsigned int);
using ScriptInfoFn = void (*)(const char*, signed char, const char*);
using ForceFn = void (*)(const char*, long);
using ThrowFn = void (*)(const char*, int);
using GetLogFn = unsigned int (*)(char*, unsigned int);

template <typename Fn>
Fn Need(const platform::Library& library, const char* name) {
    Fn fn = library.Symbol<Fn>(name);
    if (fn == nullptr) throw std::runtime_error(std::string("fake CT-API library lacks ") + name);
    return fn;
}

}  // namespace

std::vector<unsigned char> HexBytes(const std::string& hex) {
    std::vector<unsigned char> bytes;
    std::istringstream in(hex);
    std::string token;
    while (in >> token) bytes.push_back(static_cast<unsigned char>(std::stoul(token, nullptr, 16)));
    return bytes;
}

FakeCtapi::FakeCtapi(const char* libraryName) : library_(libraryName) {
    if (!library_.IsLoaded()) throw std::runtime_error(std::string("cannot load ") + libraryName);
    Reset();
}

FakeCtapi::~FakeCtapi() {
    if (library_.IsLoaded()) Reset();
}

void FakeCtapi::Reset() { Need<ResetFn>(library_, "FakeCtapiReset")(); }

void FakeCtapi::Data(const std::string& commandHex, signed char result, const std::string& answerHex) {
    auto command = HexBytes(commandHex);
    auto answer = HexBytes(answerHex);
    Need<ScriptDataFn>(library_, "FakeCtapiScriptData")(
        command.data(), static_cast<unsigned int>(command.size()), result, answer.data(),
        static_cast<unsigned int>(answer.size()));
}

void FakeCtapi::Info(const std::string& request, signed char result, const std::string& answer) {
    Need<ScriptInfoFn>(library_, "FakeCtapiScriptInfo")(request.c_str(), result, answer.c_str());
}

void FakeCtapi::Force(const std::string& entry, long result) {
    Need<ForceFn>(library_, "FakeCtapiForceResult")(entry.c_str(), result);
}

void FakeCtapi::Throw(const std::string& entry, int kind) {
    Need<ThrowFn>(library_, "FakeCtapiThrow")(entry.c_str(), kind);
}

std::vector<std::string> FakeCtapi::Log() const {
    auto getLog = Need<GetLogFn>(library_, "FakeCtapiGetLog");
    std::string text(getLog(nullptr, 0) + 1, '\0');
    getLog(text.data(), static_cast<unsigned int>(text.size()));
    text.resize(text.size() - 1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace testing_support
