/*
 * Turns each scripting call into a call of the matching FakeScard* export, looked up by name in
 * the loaded library. The script and the log live in the library, not in this object, so they are
 * reset on construction and again on destruction. A lookup by name checks no types: each function
 * pointer type here must be kept equal to its export by hand.
 */
#include "testing/fake_winscard.h"

namespace testing_support {

FakeWinScard::FakeWinScard(const char* libraryName) : library_(libraryName, "fake smart-card library") {
    Reset();
}

FakeWinScard::~FakeWinScard() {
    if (library_.IsLoaded()) Reset();
}

void FakeWinScard::Reset() { library_.Need<void (*)()>("FakeScardReset")(); }

// The library copies the name and the ATR, so the local buffer may go when the call returns.
void FakeWinScard::AddReader(const std::string& name, DWORD state, const std::string& atrHex) {
    auto atr = HexBytes(atrHex);
    library_.Need<void (*)(const char*, DWORD, const BYTE*, DWORD)>("FakeScardAddReader")(
        name.c_str(), state, atr.data(), static_cast<DWORD>(atr.size()));
}

void FakeWinScard::AddGroup(const std::string& name) {
    library_.Need<void (*)(const char*)>("FakeScardAddGroup")(name.c_str());
}

// Sizes are passed because the lists hold NULs. Both lists are replaced at once, and an empty
// string means a list of zero bytes, not a return to the added names.
void FakeWinScard::SetRawLists(const std::string& readers, const std::string& groups) {
    library_.Need<void (*)(const char*, DWORD, const char*, DWORD)>("FakeScardSetRawLists")(
        readers.data(), static_cast<DWORD>(readers.size()), groups.data(), static_cast<DWORD>(groups.size()));
}

void FakeWinScard::Control(DWORD code, const std::string& inputHex, LONG result,
                           const std::string& outputHex) {
    auto input = HexBytes(inputHex);
    auto output = HexBytes(outputHex);
    library_.Need<void (*)(DWORD, const BYTE*, DWORD, LONG, const BYTE*, DWORD)>("FakeScardScriptControl")(
        code, input.data(), static_cast<DWORD>(input.size()), result, output.data(),
        static_cast<DWORD>(output.size()));
}

void FakeWinScard::Force(const std::string& function, LONG result) {
    library_.Need<void (*)(const char*, LONG)>("FakeScardForceResult")(function.c_str(), result);
}

void FakeWinScard::SetStartedEvent(std::uintptr_t token) {
    library_.Need<void (*)(std::uintptr_t)>("FakeScardSetStartedEvent")(token);
}

DWORD FakeWinScard::OutstandingMemory() const {
    return library_.Need<DWORD (*)()>("FakeScardOutstandingMemory")();
}

std::vector<std::string> FakeWinScard::Log() const { return library_.Log<DWORD>("FakeScardGetLog"); }

}  // namespace testing_support
