// The road of one card command through the installed PC/SC service: a simulated vinta reader in the
// root's host, the service's reader thread taking it over through the reader library, registering
// it under its device and friendly names, and a PC/SC program that connects, selects and reads a
// file of the card and sees it taken out and put back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/processes/service_control.h"
#include "platform/scard/smartcard_ioctl.h"
#include "platform/scard/winscard.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/scard_exchange.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDeviceName = testing_support::ServedVinta::kDeviceName;
constexpr const char* kFriendlyName = "VARNOX Kavira vinta USB 3.04 - Rel.4.12 52";
const std::vector<BYTE> kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02};

std::vector<std::string> Split(const std::vector<char>& multi) {
    std::vector<std::string> names;
    for (const char* p = multi.data(); p < multi.data() + multi.size() && *p != '\0'; p += std::strlen(p) + 1)
        names.emplace_back(p);
    return names;
}

class CardsvcRoadTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { Start(); }
    // The simulated vinta with a card, the service installed and started; `settings` are written
    // to the product key first.
    void Start(const std::vector<std::pair<const char*, DWORD>>& settings = {}) {
        ASSERT_TRUE(vinta_.Start(settings)) << vinta_.Error();
        reader_ = vinta_.Reader();
        context_ = vinta_.Context();
        ASSERT_NE(context_, 0u);
    }
    void TearDown() override { vinta_.Stop(); }
    DWORD State() { return service_.State(); }
    BOOL Control(DWORD control) { return service_.Control(control); }
    std::string ServiceLog(const std::string& channel) { return service_.Log(channel); }
    // The system host's log (smart-card readers coming and going), for failure messages.
    std::string HostLog() {
        std::ifstream log(root() / "log" / "syshost.log");
        std::string text(std::istreambuf_iterator<char>(log), {});
        return "\n--- host:\n" + (text.size() > 4000 ? text.substr(text.size() - 4000) : text);
    }
    SCARDHANDLE ConnectWhenListed(const char* name) {
        EXPECT_TRUE(testing_support::Eventually([&] { return Listed(name); }, std::chrono::seconds(60)))
            << ServiceLog("PC-SC USB01");
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_TRUE(testing_support::Eventually([&] {
            return SCardConnectA(context_, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
                   SCARD_S_SUCCESS;
        }));
        return card;
    }
    // After a reader fault the service reopens the reader, so it may have gone and come back: the
    // program connects again, as an application would, until a SELECT works (within the usual bound).
    bool SelectsAgain(SCARDHANDLE& card) {
        return testing_support::Eventually([&] {
            if (Exchange(card, kSelect) == "90 00 ") return true;
            SCardDisconnect(card, SCARD_LEAVE_CARD);
            DWORD protocol = 0;
            card = 0;
            SCardConnectA(context_, kDeviceName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
            return false;
        });
    }
    std::vector<std::string> Readers(const char* group = nullptr) {
        std::vector<char> multi(4096);
        DWORD length = static_cast<DWORD>(multi.size());
        // The group as a list of one: the name and two zeros.
        const std::string groups = group != nullptr ? std::string(group) + '\0' : std::string();
        if (SCardListReadersA(context_, group != nullptr ? groups.c_str() : nullptr, multi.data(), &length) !=
            SCARD_S_SUCCESS)
            return {};
        multi.resize(length);
        return Split(multi);
    }
    bool Listed(const std::string& name, const char* group = nullptr) {
        for (const auto& listed : Readers(group))
            if (listed == name) return true;
        return false;
    }
    // The card's answer to the command, as hex text; empty when the exchange failed.
    std::string Exchange(SCARDHANDLE card, const std::vector<BYTE>& command) {
        BYTE answer[300];
        DWORD length = sizeof answer;
        if (SCardTransmit(card, &g_rgSCardT1Pci, command.data(), static_cast<DWORD>(command.size()), nullptr, answer,
                          &length) != SCARD_S_SUCCESS)
            return {};
        return testing_support::HexBytes(answer, length);
    }
    // Waits (bounded) until the reader's state has or lacks a card.
    bool CardState(const std::string& name, bool present) {
        SCARD_READERSTATEA state{};
        state.szReader = name.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        for (int i = 0; i < 60; ++i) {
            if (SCardGetStatusChangeA(context_, 1000, &state, 1) == SCARD_S_SUCCESS ||
                (state.dwEventState & SCARD_STATE_CHANGED) != 0) {
                const bool has = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
                if (has == present) return true;
                state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
            }
        }
        return false;
    }

    testing_support::ServedVinta vinta_{root()};
    testing_support::SimUsbRoot& sim_ = vinta_.Sim();
    testing_support::InstalledCardService& service_ = vinta_.Service();
    std::uint32_t reader_ = 0;
    SCARDCONTEXT context_ = 0;
};

TEST_F(CardsvcRoadTest, AProgramConnectsSelectsAndReadsThroughTheServiceAndSeesTheCardGoAndCome) {
    ASSERT_TRUE(testing_support::Eventually([&] { return Listed(kDeviceName); }, std::chrono::seconds(60)))
        << ServiceLog("PC-SC USB01");
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_TRUE(testing_support::Eventually([&] {
        return SCardConnectA(context_, kDeviceName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
               SCARD_S_SUCCESS;
    })) << ServiceLog("PC-SC USB01");
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(Exchange(card, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02}), "90 00 ");
    EXPECT_EQ(Exchange(card, {0x00, 0xB0, 0x00, 0x00, 0x0A}), "5A 08 67 28 00 00 12 34 56 78 90 00 ");
    SCardDisconnect(card, SCARD_LEAVE_CARD);

    ASSERT_TRUE(sim_.Control().RemoveCard(reader_));
    EXPECT_TRUE(CardState(kDeviceName, false));
    ASSERT_TRUE(sim_.Control().InsertCard(reader_, "processor"));
    EXPECT_TRUE(CardState(kDeviceName, true));
}

TEST_F(CardsvcRoadTest, TheReaderHasItsFriendlyNameInItsGroupsItsAttributesAndADirectConnection) {
    // The friendly name is introduced into the default group, joins its groups and only then leaves the
    // default group: the registration is done once it has left.
    ASSERT_TRUE(testing_support::Eventually(
        [&] {
            return Listed(kFriendlyName, "VRNX Class 3 Readers") && !Listed(kFriendlyName, "SCard$DefaultReaders");
        },
        std::chrono::seconds(60)))
        << ServiceLog("PC-SC USB01");
    EXPECT_TRUE(Listed(kFriendlyName, "VRNX Readers"));
    EXPECT_TRUE(Listed(kDeviceName, "SCard$DefaultReaders"));
    EXPECT_TRUE(Listed(kFriendlyName, "VRNX ZKA-SIG Readers"));
    EXPECT_FALSE(Listed(kFriendlyName, "VRNX RFID Readers"));

    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_TRUE(testing_support::Eventually([&] {
        return SCardConnectA(context_, kFriendlyName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
               SCARD_S_SUCCESS;
    }));
    struct Case {
        DWORD attribute;
        std::string value;
    };
    for (const Case& c : std::vector<Case>{
             {0x10100, "56 41 52 4E 4F 58 "},                                            // vendor
             {0x10101, "4B 61 76 69 72 61 20 70 69 6E 70 61 64 2F 76 69 6E 74 61 20 55 53 42 "},  // IFD type
             {0x7FFF0001, "34 00 00 00 "},                                              // unit 52
             {0x20110, "00 00 F0 00 "},                                                 // channel
             {0x30125, "FE 00 00 00 "},                                                 // IFSD
             {0x80203, "74 01 00 00 "},                                                 // F of a powered card
         }) {
        BYTE value[64];
        DWORD length = sizeof value;
        ASSERT_EQ(SCardGetAttrib(card, c.attribute, value, &length), SCARD_S_SUCCESS) << std::hex << c.attribute;
        EXPECT_EQ(testing_support::HexBytes(value, length), c.value) << std::hex << c.attribute;
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);

    // A direct connection powers the card and selects T=1 itself.
    ASSERT_EQ(SCardConnectA(context_, kDeviceName, SCARD_SHARE_DIRECT, 0, &card, &protocol), SCARD_S_SUCCESS);
    const DWORD cold = 1, t1 = SCARD_PROTOCOL_T1;
    BYTE out[64];
    DWORD got = 0;
    EXPECT_EQ(SCardControl(card, scard::IOCTL_SMARTCARD_POWER, &cold, 4, out, sizeof out, &got), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardControl(card, scard::IOCTL_SMARTCARD_SET_PROTOCOL, &t1, 4, out, sizeof out, &got), SCARD_S_SUCCESS);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(testing_support::HexBytes(out, got), "02 00 00 00 ");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

TEST_F(CardsvcRoadTest, AMemoryCardShowsTheMappedAnswerToReset) {
    ASSERT_TRUE(testing_support::Eventually([&] { return Listed(kDeviceName); }, std::chrono::seconds(60)));
    ASSERT_TRUE(sim_.Control().RemoveCard(reader_));
    ASSERT_TRUE(CardState(kDeviceName, false));
    ASSERT_TRUE(sim_.Control().InsertCard(reader_, "memory"));
    ASSERT_TRUE(CardState(kDeviceName, true));
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context_, kDeviceName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_S_SUCCESS);
    BYTE atr[64];
    DWORD atrLength = sizeof atr, state = 0, nameLength = 0;
    ASSERT_EQ(SCardStatusA(card, nullptr, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::HexBytes(atr, atrLength), "3B 8F 80 01 80 4F 0C A0 00 00 03 06 10 00 00 00 00 00 00 78 ");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

TEST_F(CardsvcRoadTest, ACtApiProgramTakesTheReaderAndTheServiceTakesItBackWhenItEnds) {
    ASSERT_TRUE(testing_support::Eventually([&] { return Listed(kFriendlyName); }, std::chrono::seconds(60)))
        << ServiceLog("PC-SC USB01");
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_TRUE(testing_support::Eventually([&] {
        return SCardConnectA(context_, kDeviceName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
               SCARD_S_SUCCESS;
    }));
    const fs::path hold = root() / "hold";
    std::ofstream(hold.string() + ".go") << "go\n";
    testing_support::ChildProcess program("rdrlink_session_helper",
                                          {"hold", "52", hold.string(), (root() / "hold.log").string()});
    ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(hold.string() + ".open"); },
                                            std::chrono::seconds(60)))
        << ServiceLog("PC-SC USB01");
    // The names go with the reader, and the open card handle fails.
    EXPECT_TRUE(testing_support::Eventually([&] { return !Listed(kDeviceName) && !Listed(kFriendlyName); }));
    EXPECT_NE(Exchange(card, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02}), "90 00 ");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    // Killed while it holds the reader: the service takes it back under the same names.
    program.Kill();
    EXPECT_TRUE(testing_support::Eventually([&] { return Listed(kDeviceName) && Listed(kFriendlyName); },
                                            std::chrono::seconds(60)))
        << ServiceLog("PC-SC USB01");
}

TEST_F(CardsvcRoadTest, AnUnpluggedReaderFailsItsClientAndReturnsUnderTheSameNames) {
    SCARDHANDLE card = ConnectWhenListed(kDeviceName);
    ASSERT_EQ(Exchange(card, kSelect), "90 00 ");
    ASSERT_TRUE(sim_.Unplug(reader_)) << sim_.Error();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(card, kSelect), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    EXPECT_TRUE(testing_support::Eventually([&] { return !Listed(kDeviceName) && !Listed(kFriendlyName); }))
        << ServiceLog("PC-SC USB01");

    auto again = sim_.Plug("vinta");
    ASSERT_TRUE(again) << sim_.Error();
    ASSERT_TRUE(sim_.Control().InsertCard(*again, "processor"));
    card = ConnectWhenListed(kDeviceName);
    // The friendly name is introduced after the device's own name is listed.
    EXPECT_TRUE(testing_support::Eventually([&] { return Listed(kFriendlyName, "VRNX Readers"); }));
    EXPECT_EQ(Exchange(card, kSelect), "90 00 ");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

TEST_F(CardsvcRoadTest, AServiceKilledInUseFailsItsClientAndRegistersAgainWhenRestarted) {
    SCARDHANDLE card = ConnectWhenListed(kDeviceName);
    ASSERT_EQ(Exchange(card, kSelect), "90 00 ");
    const pid_t pid = service_.Pid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(card, kSelect), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    ASSERT_TRUE(testing_support::Eventually([&] { return State() == SERVICE_STOPPED; }, std::chrono::seconds(60)));

    ASSERT_TRUE(Control(0));
    card = ConnectWhenListed(kDeviceName);
    EXPECT_TRUE(testing_support::Eventually([&] { return Listed(kFriendlyName, "VRNX Readers"); }));
    EXPECT_EQ(Exchange(card, kSelect), "90 00 ");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

TEST_F(CardsvcRoadTest, ASecondUserTransmitsAlongsideButNeitherOpensTheServiceChannelNorForgetsTheNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    ::chmod(root().c_str(), 0755);  // the other user must reach the host's socket
    SCARDHANDLE card = ConnectWhenListed(kFriendlyName);
    const std::string other = "65534";
    auto helper = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--as-uid", other});
        testing_support::ChildProcess child("cardsvc_test_helper", args);
        return child.Wait(60000);
    };
    EXPECT_EQ(helper({"scard", kFriendlyName}), 0u);
    EXPECT_EQ(Exchange(card, kSelect), "90 00 ");
    EXPECT_EQ(helper({"channel", "52"}), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(helper({"forget", kFriendlyName}), 0u);
    EXPECT_TRUE(Listed(kFriendlyName, "VRNX Readers"));
    EXPECT_EQ(Exchange(card, kSelect), "90 00 ");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// Each fault on a reader at rest: the service's own traffic after a fault (it reopens a reader whose
// card state it could not read) would take a second fault's damaged blocks before the program's command.
struct ReaderFault {
    const char* name;
    const char* script;
};
class CardsvcFaultTest : public CardsvcRoadTest, public ::testing::WithParamInterface<ReaderFault> {};

TEST_P(CardsvcFaultTest, ASilentOrGarblingReaderFailsTheCommandAndTheNextOneWorks) {
    const char* fault = GetParam().script;
    SCARDHANDLE card = ConnectWhenListed(kDeviceName);
    ASSERT_EQ(Exchange(card, kSelect), "90 00 ");
    ASSERT_TRUE(sim_.Control().ScriptFault(reader_, fault)) << sim_.Control().LastError();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(card, kSelect), "") << fault;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << fault;
    sim_.Control().ScriptFault(reader_, "clear");
    sim_.Control().ScriptFault(reader_, "speak");
    EXPECT_TRUE(SelectsAgain(card)) << fault << ServiceLog("PC-SC USB01") << HostLog();
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

INSTANTIATE_TEST_SUITE_P(Faults, CardsvcFaultTest,
                         ::testing::Values(ReaderFault{"Silent", "silence 0"}, ReaderFault{"Garbling", "damage-host 4"}),
                         [](const ::testing::TestParamInfo<ReaderFault>& info) { return std::string(info.param.name); });

TEST_F(CardsvcRoadTest, AProgramKilledInATransactionLeavesTheReaderToTheNext) {
    SCARDHANDLE card = ConnectWhenListed(kDeviceName);
    const fs::path ready = root() / "transaction.ready";
    testing_support::ChildProcess holder("cardsvc_test_helper", {"transaction", kDeviceName, ready.string()});
    ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(ready); }));
    holder.Kill();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(Exchange(card, kSelect), "90 00 ");
    SCardEndTransaction(card, SCARD_LEAVE_CARD);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

TEST_F(CardsvcRoadTest, ProgramsKilledInAStatusWaitOrATransmitLeaveTheReaderToTheOthers) {
    SCARDHANDLE card = ConnectWhenListed(kDeviceName);
    const fs::path waiting = root() / "wait.ready";
    testing_support::ChildProcess waiter("cardsvc_test_helper", {"wait", kDeviceName, waiting.string()});
    ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(waiting); }));
    waiter.Kill();
    // The reader keeps silent while a second program transmits; it is killed in the exchange.
    ASSERT_TRUE(sim_.Control().ScriptFault(reader_, "silence 0")) << sim_.Control().LastError();
    const fs::path sending = root() / "transmit.ready";
    testing_support::ChildProcess sender("cardsvc_test_helper", {"transmit", kDeviceName, sending.string()});
    ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(sending); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sender.Kill();
    sim_.Control().ScriptFault(reader_, "clear");
    sim_.Control().ScriptFault(reader_, "speak");
    EXPECT_TRUE(SelectsAgain(card)) << ServiceLog("PC-SC USB01");
    ASSERT_TRUE(sim_.Control().RemoveCard(reader_));
    EXPECT_TRUE(CardState(kDeviceName, false));
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// One exchange as the application sees it: the result and, on success, the answer.
struct Answer {
    LONG rc = SCARD_F_UNKNOWN_ERROR;
    std::string bytes;
};

Answer Send(SCARDHANDLE card, const std::vector<BYTE>& command) {
    BYTE answer[300];
    DWORD length = sizeof answer;
    Answer result;
    result.rc = SCardTransmit(card, &g_rgSCardT1Pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                              answer, &length);
    if (result.rc == SCARD_S_SUCCESS) result.bytes = testing_support::HexBytes(answer, length);
    return result;
}

const std::vector<BYTE> kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x0A};
constexpr const char* kFileContent = "5A 08 67 28 00 00 12 34 56 78 90 00 ";

// A card swapped while programs use it, the swap landing in each window of the road: the old
// connection is told the card was removed, a new connection powers the new card and reads its file,
// and no exchange ever passes anything but the card's own answer off as a success (the reader's
// "card not activated" status least of all).
TEST_F(CardsvcRoadTest, ACardSwappedInAnyWindowIsRemovedForOldConnectionsAndNewOnesReadTheNewCard) {
    SCARDHANDLE card = ConnectWhenListed(kDeviceName);
    std::vector<std::string> wrong;  // every success that was not the card's answer
    auto check = [&](const Answer& answer, const char* expected, const std::string& where) {
        if (answer.rc == SCARD_S_SUCCESS && answer.bytes != expected) wrong.push_back(where + ": " + answer.bytes);
        return answer.rc;
    };
    auto swap = [&] {
        ASSERT_TRUE(sim_.Control().RemoveCard(reader_));
        ASSERT_TRUE(sim_.Control().InsertCard(reader_, "processor"));
    };
    // Whether the reader's log shows `bytes` from the host after the line `after`.
    auto readerGot = [&](const std::string& after, const std::string& bytes) {
        bool seen = false;
        for (const auto& logged : sim_.Control().Log(reader_, 20)) {
            if (logged.find(after) != std::string::npos) seen = true;
            else if (seen && logged.find("host>") != std::string::npos && logged.find(bytes) != std::string::npos) return true;
        }
        return false;
    };
    struct Moment {
        const char* name;
        std::function<void(SCARDHANDLE)> run;  // ends with the new card in the reader
    };
    const Moment moments[] = {
        {"between two exchanges", [&](SCARDHANDLE) { swap(); }},
        {"while the card is out",
         [&](SCARDHANDLE old) {
             ASSERT_TRUE(sim_.Control().RemoveCard(reader_));
             for (int i = 0; i < 3; ++i) check(Send(old, kSelect), "90 00 ", "card out");
             ASSERT_TRUE(sim_.Control().InsertCard(reader_, "processor"));
         }},
        {"while a command is at the reader",
         [&](SCARDHANDLE old) {
             ASSERT_TRUE(sim_.Control().ScriptFault(reader_, "answer-delay 400"));
             auto sent = std::async(std::launch::async, [&] { return Send(old, kReadBinary); });
             EXPECT_TRUE(testing_support::Eventually([&] { return readerGot("answer-delay 400", "00 B0 00 00 0A"); }))
                 << testing::PrintToString(sim_.Control().Log(reader_, 20));
             swap();
             sim_.Control().ScriptFault(reader_, "clear");
             check(sent.get(), kFileContent, "in flight");
         }},
        {"inside a transaction",
         [&](SCARDHANDLE old) {
             ASSERT_EQ(SCardBeginTransaction(old), SCARD_S_SUCCESS);
             EXPECT_EQ(check(Send(old, kSelect), "90 00 ", "transaction"), SCARD_S_SUCCESS);
             swap();
             check(Send(old, kReadBinary), kFileContent, "transaction");
             SCardEndTransaction(old, SCARD_LEAVE_CARD);
         }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        ASSERT_EQ(check(Send(card, kSelect), "90 00 ", moment.name), SCARD_S_SUCCESS) << ServiceLog("PC-SC USB01");
        moment.run(card);
        EXPECT_TRUE(testing_support::Eventually([&] {
            return check(Send(card, kSelect), "90 00 ", moment.name) == SCARD_W_REMOVED_CARD;
        })) << ServiceLog("PC-SC USB01") << HostLog();
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        card = 0;
        EXPECT_TRUE(testing_support::Eventually([&] {
            DWORD protocol = 0;
            if (card == 0 &&
                SCardConnectA(context_, kDeviceName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
                    SCARD_S_SUCCESS)
                return false;
            if (check(Send(card, kSelect), "90 00 ", moment.name) == SCARD_S_SUCCESS &&
                check(Send(card, kReadBinary), kFileContent, moment.name) == SCARD_S_SUCCESS)
                return true;
            SCardDisconnect(card, SCARD_LEAVE_CARD);
            card = 0;
            return false;
        })) << ServiceLog("PC-SC USB01") << HostLog();
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

// A program that connects the moment the reader's name appears finds the card: at the service's
// start and when a CT-API program gives the reader back (the card was reported a second late, or
// counted unresponsive: the service reported a card it had not looked at yet, then answered its
// power-up with "no card").
TEST_F(CardsvcRoadTest, AProgramConnectingAsSoonAsTheReaderIsListedFindsTheCard) {
    auto connectAtOnce = [&](const char* when) {
        ASSERT_TRUE(testing_support::Eventually([&] { return Listed(kDeviceName); }, std::chrono::seconds(60)))
            << when << ServiceLog("PC-SC USB01");
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnectA(context_, kDeviceName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
                  SCARD_S_SUCCESS)
            << when << ServiceLog("PC-SC USB01") << HostLog();
        EXPECT_EQ(Exchange(card, kSelect), "90 00 ") << when;
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    };
    connectAtOnce("at the start");
    for (int round = 0; round < 2; ++round) {
        const fs::path hold = root() / ("hold" + std::to_string(round));
        std::ofstream(hold.string() + ".go") << "go\n";
        testing_support::ChildProcess program("rdrlink_session_helper", {"hold", "52", hold.string()});
        ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(hold.string() + ".open"); },
                                                std::chrono::seconds(60)));
        ASSERT_TRUE(testing_support::Eventually([&] { return !Listed(kDeviceName); }));
        program.Kill();
        connectAtOnce("after a hand-over");
    }
}

// The threads of a process.
std::size_t Threads(int pid) {
    std::error_code error;
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        ++threads;
    return threads;
}

// The sockets a process holds open.
std::vector<std::string> Sockets(int pid) {
    std::error_code error;
    std::vector<std::string> sockets;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:")) sockets.push_back(entry.path().filename().string() + " -> " + target);
    }
    return sockets;
}

TEST_F(CardsvcRoadTest, PlugAndHandOverCyclesLeaveTheServicesThreadsAndSocketsAsBefore) {
    ASSERT_TRUE(testing_support::Eventually([&] { return Listed(kFriendlyName); }, std::chrono::seconds(60)));
    const int pid = service_.Pid();
    ASSERT_NE(pid, 0);
    // The first cycle may make what the service keeps afterwards (a channel of a thread that first
    // speaks to the host then); the cycles after it must leave the threads as they found them. A
    // thread that lives on may still make its own channel in any later cycle (once), so the sockets
    // may grow by one or two over the cycles, but not by one a cycle.
    constexpr int kCycles = 6;
    std::size_t before = 0;
    std::vector<std::string> sockets;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == 1) {
            before = Threads(pid);
            sockets = Sockets(pid);
        }
        ASSERT_TRUE(sim_.Unplug(reader_)) << sim_.Error();
        ASSERT_TRUE(testing_support::Eventually([&] { return !Listed(kDeviceName); }));
        auto again = sim_.Plug("vinta");
        ASSERT_TRUE(again) << sim_.Error();
        reader_ = *again;
        ASSERT_TRUE(sim_.Control().InsertCard(reader_, "processor"));
        ASSERT_TRUE(testing_support::Eventually([&] { return Listed(kFriendlyName); }, std::chrono::seconds(60)))
            << cycle << ServiceLog("PC-SC USB01");

        const fs::path hold = root() / ("hold" + std::to_string(cycle));
        std::ofstream(hold.string() + ".go") << "go\n";
        testing_support::ChildProcess program("rdrlink_session_helper", {"hold", "52", hold.string()});
        ASSERT_TRUE(testing_support::Eventually([&] { return fs::exists(hold.string() + ".open"); },
                                                std::chrono::seconds(60)));
        program.Kill();
        ASSERT_TRUE(testing_support::Eventually([&] { return Listed(kFriendlyName); }, std::chrono::seconds(60)))
            << cycle << ServiceLog("PC-SC USB01");
    }
    // The workers that end with a reader may take a moment.
    EXPECT_TRUE(testing_support::Eventually([&] { return Threads(pid) == before; }))
        << Threads(pid) << " threads; before " << before;
    auto listed = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    };
    EXPECT_LT(Sockets(pid).size(), sockets.size() + kCycles - 1)
        << "now:\n" << listed(Sockets(pid)) << "after the first cycle:\n" << listed(sockets);
}

class CardsvcThreeReadersTest : public CardsvcRoadTest {
protected:
    void SetUp() override { Start({{"ProtocolNum", 32}}); }
};

TEST_F(CardsvcThreeReadersTest, ReadersPluggedInTurnGetThreadsOneToFour) {
    ASSERT_TRUE(testing_support::Eventually([&] { return Listed(kDeviceName); }, std::chrono::seconds(60)));
    for (const char* name : {"VARNOX Kavira pinpad/vinta USB 53", "VARNOX Kavira pinpad/vinta USB 54"}) {
        auto reader = sim_.Plug("vinta");
        ASSERT_TRUE(reader) << sim_.Error();
        EXPECT_TRUE(testing_support::Eventually([&] { return Listed(name); }, std::chrono::seconds(60)))
            << name << ServiceLog("PC-SC USB02");
    }
    EXPECT_TRUE(testing_support::Eventually(
        [&] { return ServiceLog("PC-SC USB04").find("MAIN:  Kavira PC/SC Service gestartet") != std::string::npos; }));
    EXPECT_TRUE(ServiceLog("PC-SC USB05").empty());
}

class CardsvcCtApiOnlyTest : public CardsvcRoadTest {
protected:
    void SetUp() override { Start({{"SupportPcSc", 0}}); }
};

TEST_F(CardsvcCtApiOnlyTest, WithoutPcScSupportTheReaderIsHeldButNeverRegistered) {
    EXPECT_TRUE(testing_support::Eventually(
        [&] { return ServiceLog("PC-SC USB01").find("CTMGR: CTAPI Only Mode, no PC/SC devices") != std::string::npos; },
        std::chrono::seconds(60)))
        << ServiceLog("PC-SC USB01");
    EXPECT_TRUE(Readers().empty());
    EXPECT_EQ(ServiceLog("PC-SC USB01").find("Friendly reader name"), std::string::npos);
}

}  // namespace
