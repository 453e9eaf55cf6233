// A root with a smart-card reader in it, for tests and benchmarks of the smart-card subsystem: the
// test reader driver "KvScard" bound to the scripted USB device that the test plug-in puts into the
// root's host, a card put in or taken out of it, and waits (bounded) until the resource manager
// has seen that. Needs a root (KAVIRA_ROOT) whose user is privileged in it (ScopedRoot).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/scard/winscard.h"
#include "testing/kvscard_codes.h"
#include "testing/temp_root.h"

namespace testing_support {

// The answer to reset of the cards tests put in (T=1 and T=0, a few history bytes).
inline const std::vector<std::uint8_t> kTestAtr = {0x3B, 0xDA, 0x18, 0xFF, 0x81, 0xB1, 0xFE, 0x75, 0x1F,
                                                   0x03, 0x00, 0x31, 0xC5, 0x73, 0xC0, 0x01, 0x40, 0x00, 0x90, 0x00, 0x0C};

// A command to the file system's root, and its exchange with the test card (which echoes the command
// and adds 90 00) under T=1.
inline const std::vector<BYTE> kTestSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
LONG TestTransmit(SCARDHANDLE card, const std::vector<BYTE>& command = kTestSelect, std::vector<BYTE>* answer = nullptr);

struct TestReader {
    std::string name;  // as the resource manager lists it
    std::string path;  // its smart-card interface
};

// Starts the test reader (by default the driver "KvScard" of library "kvscard") in the root's host
// and waits until the resource manager lists it; an empty text, or what went wrong.
std::string StartTestReader(TestReader& reader, const std::string& driver = "KvScard", const std::string& image = "kvscard");
// Only its first half: the reader plugged in the root's host, not waited for.
std::string PlugTestReader(const std::string& driver = "KvScard", const std::string& image = "kvscard");
// Puts a card with that answer to reset in (none: a card that does not answer) / takes it out, and
// waits until the resource manager has seen it. A Win32 error.
DWORD InsertTestCard(const TestReader& reader, const std::vector<std::uint8_t>& atr = kTestAtr);
DWORD RemoveTestCard(const TestReader& reader);
// Takes the card out and puts one with that answer to reset in at once, between two looks of the
// resource manager; does not wait. A Win32 error.
DWORD SwapTestCard(const TestReader& reader, const std::vector<std::uint8_t>& atr = kTestAtr);
// The same, so fast that the reader's tracking does not see it: the resource manager is not told.
DWORD SwapTestCardUnseen(const TestReader& reader, const std::vector<std::uint8_t>& atr = kTestAtr);
// The next `count` power-ups find the reader busy. A Win32 error.
DWORD SetTestReaderBusy(const TestReader& reader, std::uint32_t count);
// The driver's counts of what it was asked to do.
KvScardCounts TestReaderCounts(const TestReader& reader);
// Waits (bounded) until the reader's state has (or, with `present` false, lacks) a card.
bool WaitForCardState(const std::string& reader, bool present);

// The result of a call another thread makes, taken within a bound: should it not come, the test
// fails and `release` ends the call (releasing its context ends the waits the manager holds for
// it); one that outlives even that ends the test program, so that no waiter hangs the suite.
LONG ResultWithin(std::future<LONG>& call, const std::function<void()>& release);

// A fresh root with the test reader in it, its card inserted.
class ScardTest : public TempRootTest {
protected:
    void SetUp() override;
    TestReader reader_;
};

}  // namespace testing_support
