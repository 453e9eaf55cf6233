#include "testing/fake_winscard.h"

#include <sstream>
#include <stdexcept>

#include "testing/fake_ctapi.h"

namespace testing_support {
namespace {

template <typename Fn>
Fn Need(const platform::Library& library, const char* name) {
    Fn fn = library.Symbol<Fn>(name);
    if (fn == nullptr) throw std::runtime_error(std::string("fake smart-card library lacks ") + name);
    return fn;
}

}  // namespace

FakeWinScard::FakeWinScard(const char* libraryName) : library_(libraryName) {
    if (!library_.IsLoaded()) throw std::runtime_error(std::string("cannot load ") + libraryName);
    Reset();
}

FakeWinScard::~FakeWinScard() {
    if (library_.IsLoaded()) Reset();
}

void FakeWinScard::Reset() { Need<void (*)()>(library_, "FakeScardReset")(); }

void FakeWinScard::AddReader(const std::string& name, DWORD state, const std::string& atrHex) {
    auto atr = HexBytes(atrHex);
    Need<void (*)(const char*, DWORD, const BYTE*, DWORD)>(library_, "FakeScardAddReader")(
        name.c_str(), state, atr.data(), static_cast<DWORD>(atr.size()));
}

void FakeWinScard::AddGroup(const std::string& name) {
    Need<void (*)(const char*)>(library_, "FakeScardAddGroup")(name.c_str());
}

void FakeWinScard::Control(DWORD code, const std::string& inputHex, LONG result,
                           const std::string& outputHex) {
    auto input = HexBytes(inputHex);
    auto output = HexBytes(outputHex);
    Need<void (*)(DWORD, const BYTE*, DWORD, LONG, const BYTE*, DWORD)>(library_, "FakeScardScriptControl")(
        code, input.data(), static_cast<DWORD>(input.size()), result, output.data(),
        static_cast<DWORD>(output.size()));
}

void FakeWinScard::Force(const std::string& function, LONG result) {
    Need<void (*)(const char*, LONG)>(library_, "FakeScardForceResult")(function.c_str(), result);
}

void FakeWinScard::SetStartedEvent(std::uintptr_t token) {
    Need<void (*)(std::uintptr_t)>(library_, "FakeScardSetStartedEvent")(token);
}

DWORD FakeWinScard::OutstandingMemory() const {
    return Need<DWORD (*)()>(library_, "FakeScardOutstandingMemory")();
}

std::vector<std::string> FakeWinScard::Log() const {
    auto getLog = Need<DWORD (*)(char*, DWORD)>(library_, "FakeScardGetLog");
    std::string text(getLog(nullptr, 0) + 1, '\0');
    getLog(text.data(), static_cast<DWORD>(text.size()));
    text.resize(text.size() - 1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace testing_support
