// A CT-API program's hold on a reader through the service's CtApiObj, as a second local user meets it
// on the smart-card subsystem's roads: the holder (this test, the root's owner) selects the card's
// file behind the PIN after showing the PIN; another user's transmit, direct connection and protection
// code through the SigAllObj reach nothing, nor does his program that opens the reader through the
// reader library and asks the service to give it up; and the reader's publication, for a session bound
// before it, powers nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/objects/synch.h"
#include "platform/scard/winscard.h"
#include "testing/child_process.h"
#include "testing/ctcore_session.h"
#include "testing/eventually.h"
#include "testing/one_entry_attributes.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr WORD kPort = 52;
constexpr const char* kOtherUser = "65534";
constexpr const char* kPin = "123456";
// The simulated processor card: its application, and in it a file only a shown PIN opens.
constexpr const char* kRequestIcc = "20 12 01 00 00";
constexpr const char* kSelectApplication = "00 A4 04 0C 08 D2 76 00 01 99 4B 56 01";
constexpr const char* kVerifyPin = "00 20 00 81 06 31 32 33 34 35 36";
constexpr const char* kSelectSecret = "00 A4 00 0C 02 01 02";
constexpr const char* kReadSecret = "00 B0 00 00 06";
constexpr const char* kSecret = "73 65 63 72 65 74 90 00 ";
constexpr const char* kSecretBytes = "73 65 63 72";
constexpr const char* kOk = "90 00 ";

class CardsvcHoldTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
        ::chmod(root().c_str(), 0755);  // the other user reaches the host's socket
        fs::create_directories(out_);
        ::chmod(out_.c_str(), 01777);
        ASSERT_TRUE(session_.Loaded());
        ASSERT_TRUE(vinta_.PlugReader("processor", kPin)) << vinta_.Error();
    }
    void TearDown() override {
        session_.Close();
        vinta_.Stop();
    }
    std::string Log() const { return vinta_.ServiceLog(12000); }
    std::string WholeLog() { return vinta_.Service().Log("PC-SC USB01", std::string::npos); }
    bool Listed() {
        const SCARDCONTEXT context = vinta_.Context();
        char names[1024];
        DWORD length = sizeof names;
        if (context == 0 || SCardListReadersA(context, nullptr, names, &length) != SCARD_S_SUCCESS) return false;
        for (const char* name = names; *name != '\0'; name += std::string(name).size() + 1)
            if (std::string(name) == testing_support::ServedVinta::kDeviceName) return true;
        return false;
    }
    // The service has published the reader and the smart-card subsystem has powered its card.
    void WaitPublished() {
        ASSERT_TRUE(testing_support::Eventually([&] { return Listed(); }, 60s)) << Log();
        ASSERT_TRUE(testing_support::Eventually([&] { return Log().find("RQMGR: ATR #") != std::string::npos; }, 60s))
            << Log();
    }
    // The holder's session: bound, the PIN shown, the file behind it selected and read.
    void OpenSession() {
        ASSERT_TRUE(testing_support::Eventually([&] { return session_.Init(kPort) == 0; }, 60s)) << Log();
        session_.Data(1, kRequestIcc);  // 90 01, or 62 01 for a card powered already
        ASSERT_EQ(session_.Data(0, kSelectApplication), kOk) << Log();
        ASSERT_EQ(session_.Data(0, kVerifyPin), kOk);
        ASSERT_EQ(session_.Data(0, kSelectSecret), kOk);
        ASSERT_EQ(session_.Data(0, kReadSecret), kSecret);
    }
    // The helper as the other user; its lines ("<call> <result> <answer>").
    std::vector<std::string> OtherUser(const char* what) {
        const fs::path file = out_ / "calls";
        fs::remove(file);
        testing_support::ChildProcess helper(
            "cardsvc_test_helper", {"--as-uid", kOtherUser, what, testing_support::ServedVinta::kDeviceName, file.string()});
        EXPECT_EQ(helper.Wait(60000), 0u);
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Another user's program with the reader library (not through the service): its reader_init on
    // the port (and reader_close when it succeeded), as it logged them.
    std::string DirectInit() {
        const fs::path file = out_ / "direct";
        fs::remove(file);
        testing_support::ChildProcess program("rdrlink_session_helper",
                                              {"--as-uid", kOtherUser, "try", std::to_string(kPort), file.string()});
        EXPECT_EQ(program.Wait(60000), 0u);
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::size_t Count(const std::string& text, const std::string& line) {
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }
    static std::string Joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
    static bool Succeeded(const std::vector<std::string>& lines, const std::string& call) {
        for (const auto& line : lines)
            if (line.rfind(call + " 00000000", 0) == 0) return true;
        return false;
    }

    fs::path out_ = root() / "out";
    testing_support::CtCoreSession session_{root()};
    testing_support::ServedVinta vinta_{root()};
};

TEST_F(CardsvcHoldTest, AnotherUsersTransmitFindsNoCardWhileTheHolderWorksWithItsVerifiedCard) {
    ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
    WaitPublished();
    OpenSession();
    const auto lines = OtherUser("read");
    const std::string text = Joined(lines);
    EXPECT_EQ(text.find(kSecretBytes), std::string::npos) << text;
    EXPECT_FALSE(Succeeded(lines, "transmit")) << text;
    EXPECT_EQ(session_.Data(0, kReadSecret), kSecret) << "the holder's session goes on\n" << Log();

    // Once the holder lets go the card is a new one for the smart-card subsystem: the other user
    // reaches it, powered afresh, with neither the PIN shown nor the file selected.
    ASSERT_EQ(session_.Close(), 0);
    std::vector<std::string> after;
    EXPECT_TRUE(testing_support::Eventually(
        [&] {
            after = OtherUser("read");
            if (Succeeded(after, "transmit")) return true;
            std::this_thread::sleep_for(200ms);
            return false;
        },
        60s))
        << Joined(after) << Log();
    EXPECT_EQ(Joined(after).find(kSecretBytes), std::string::npos) << Joined(after);
}

TEST_F(CardsvcHoldTest, AnotherUsersDirectConnectionNeitherReadsNorPowersTheHeldCard) {
    ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
    WaitPublished();
    OpenSession();
    const auto lines = OtherUser("direct");
    const std::string text = Joined(lines);
    EXPECT_TRUE(Succeeded(lines, "connect")) << "a direct connection needs no card\n" << text;
    EXPECT_EQ(text.find(kSecretBytes), std::string::npos) << text;
    EXPECT_FALSE(Succeeded(lines, "pass-through")) << text;
    EXPECT_FALSE(Succeeded(lines, "power")) << text;
    EXPECT_EQ(session_.Data(0, kReadSecret), kSecret) << "the holder's card was not reset\n" << Log();
}

// A program that opens the reader through the reader library asks the service to give it up (the
// hand-over events): the service keeps it for the holder, once logged however long the request stays,
// and the program's reader_init ends "not released" after its wait. Once the holder lets go the
// hand-over works again.
TEST_F(CardsvcHoldTest, AnotherUsersReaderLibraryProgramDoesNotTakeTheHeldReader) {
    ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
    WaitPublished();
    OpenSession();
    const std::string refused = DirectInit();
    EXPECT_NE(refused.find("port 52 -> result -23\n"), std::string::npos) << refused << Log();
    const std::string kept = "CTMGR: PC/SC beh\xE4lt die Kontrolle \xFC"
                             "ber die CTAPI f\xFCr den CT-API Client (PID: " +
                             std::to_string(::getpid()) + ")";
    EXPECT_EQ(Count(WholeLog(), kept), 1u) << Log();
    EXPECT_EQ(session_.Data(0, kReadSecret), kSecret) << "the holder's verified session goes on\n" << Log();

    ASSERT_EQ(session_.Close(), 0);
    const std::string taken = DirectInit();
    EXPECT_NE(taken.find("port 52 -> result 0\n"), std::string::npos) << taken << Log();
    EXPECT_EQ(Count(WholeLog(), kept), 1u);
}

// A protection code another user leaves through the SigAllObj would reset the holder's card at its
// next command, and a verify would use a code up or reset the card: neither is done for him.
TEST_F(CardsvcHoldTest, AnotherUsersSigAllObjLeavesNoCodeWithTheHeldCard) {
    ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
    WaitPublished();
    OpenSession();
    const std::string port = std::to_string(kPort);
    for (const char* method : {"set", "verify"}) {
        testing_support::ChildProcess other("kvctapi_client",
                                            {"--as-uid", kOtherUser, "sigall", port, method, "C0 DE C0 DE C0 DE C0 DE"});
        EXPECT_EQ(other.Wait(60000), method == std::string("set") ? 0u : 1u) << method;
    }
    EXPECT_EQ(session_.Data(0, kReadSecret), kSecret) << "the holder's card was not reset\n" << Log();
}

// A holder killed while it holds the reader lets go of it with its end: the card comes back to the
// smart-card subsystem, powered afresh, without a CT_close.
TEST_F(CardsvcHoldTest, AHolderKilledGivesTheCardBackAsANewCard) {
    ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
    WaitPublished();
    testing_support::OneEntryAttributes everyone(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    HANDLE ready = CreateEventA(everyone.Get(), TRUE, FALSE, "hold_killed_ready");
    ASSERT_NE(ready, nullptr);
    testing_support::ChildProcess holder("kvctapi_client", {"bind", std::to_string(kPort), "hold_killed_ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    EXPECT_FALSE(Succeeded(OtherUser("read"), "transmit")) << Log();
    holder.Kill();
    std::vector<std::string> after;
    EXPECT_TRUE(testing_support::Eventually(
        [&] {
            after = OtherUser("read");
            if (Succeeded(after, "transmit")) return true;
            std::this_thread::sleep_for(200ms);
            return false;
        },
        60s))
        << Joined(after) << Log();
}

// A program that binds as soon as the service has the reader open, before the smart-card subsystem
// lists it, and shows its PIN while the reader's publication runs: the publication leaves its card
// as it is (it neither powers it nor takes the session's PIN and selection away).
TEST_F(CardsvcHoldTest, TheReadersPublicationLeavesASessionBoundBeforeItAsItIs) {
    bool early = false;
    std::size_t mark = 0;  // where this round's lines begin in the reader's log
    for (int round = 0; round < 3 && !early; ++round) {
        if (round > 0) {
            session_.Close();
            ASSERT_TRUE(vinta_.Service().Stop());
        }
        mark = WholeLog().size();
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
        ASSERT_TRUE(testing_support::Eventually([&] { return session_.Init(kPort) == 0; }, 60s)) << Log();
        early = !Listed();
    }
    ASSERT_TRUE(early) << "the binding never came before the publication";
    session_.Data(1, kRequestIcc);
    ASSERT_EQ(session_.Data(0, kSelectApplication), kOk) << Log();
    // The PIN on the keypad: the exchange holds the reader until it is typed, and the publication's
    // requests come meanwhile.
    const std::string prompt = "Bitte Signatur- PIN eingeben:   ";
    std::string hex;
    for (char c : prompt) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X ", static_cast<unsigned char>(c));
        hex += two;
    }
    const std::string verify = "20 18 01 00 3A 80 01 14 50 20 " + hex +
                               "51 02 06 0C 52 0F 02 06 00 20 00 81 08 2F FF FF FF FF FF FF FF";
    auto shown = std::async(std::launch::async, [&] { return session_.Data(1, verify); });
    ASSERT_TRUE(testing_support::Eventually(
        [&] {
            auto display = vinta_.Sim().Control().Display(vinta_.Reader());
            return display && (*display)[0] == "Bitte Signatur- ";
        },
        60s))
        << Log();
    // The publication asks the card's state; a power-up would follow it at once.
    const auto logged = [&](const char* line) {
        const std::string text = WholeLog();
        return text.find(line, text.size() >= mark ? mark : 0) != std::string::npos;
    };
    ASSERT_TRUE(testing_support::Eventually([&] { return logged("RQMGR: IOCTL_SMARTCARD_GET_STATE"); }, 60s)) << Log();
    testing_support::Eventually([&] { return logged("RQMGR: CMD:<Reader Power>"); }, 3s);
    ASSERT_TRUE(vinta_.Sim().Control().TypePin(vinta_.Reader(), kPin));
    ASSERT_EQ(shown.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(shown.get(), kOk) << Log();
    ASSERT_TRUE(testing_support::Eventually([&] { return Listed(); }, 60s)) << Log();
    EXPECT_EQ(session_.Data(0, kSelectSecret), kOk) << Log();
    EXPECT_EQ(session_.Data(0, kReadSecret), kSecret) << Log();
    EXPECT_FALSE(logged("RQMGR: ATR #")) << "nobody powered the held card\n" << Log();
}

}  // namespace
