// The keyboard reader's CT-API library against the simulated keyboard reader on its line, served
// in the test's own process: exchanges with the terminal and the card, a PIN entry on the keyboard,
// its time-out, the card-event monitor's two events, the line going, and a line that is not the
// root owner's. The bounds of the exchanges as a table.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/library.h"
#include "platform/client/objects/synch.h"
#include "simulator/core/processor_card.h"
#include "simulator/core/reader_model.h"
#include "simulator/lines/keyboard_line_protocol.h"
#include "simulator/lines/sim_keyboard_line.h"
#include "standins/kbcore/card_event_monitor.h"
#include "standins/kbcore/kb_line_client.h"
#include "testing/child_wait.h"
#include "testing/eventually.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

using CtInit = signed char (*)(unsigned short, unsigned short);
using CtData = signed char (*)(unsigned short, unsigned char*, unsigned char*, unsigned short, const unsigned char*,
                               unsigned short*, unsigned char*);
using CtClose = signed char (*)(unsigned short);
using Bytes = std::vector<std::uint8_t>;
// Typed as DWORD so that they compare with the result of WaitForSingleObject without a signedness
// mismatch. After a wait of 0 ms, kNotSignalled means that the event is not set at this moment.
constexpr DWORD kSignalled = WAIT_OBJECT_0;
constexpr DWORD kNotSignalled = WAIT_TIMEOUT;
// PERFORM VERIFICATION: an ASCII PIN of 4 to 12 digits at byte 6 of VERIFY 00 20 00 81, 30 s.
const Bytes kPinCommand = {0x20, 0x18, 0x01, 0x00, 0x0C, 0x52, 0x07, 0x01, 0x06, 0x00,
                           0x20, 0x00, 0x81, 0x00, 0x80, 0x01, 0x1E};

// Loads the library by name and calls it through its three exports, as a program using the CT-API
// would. The keyboard line is not up after SetUp: a test calls Plug before init_ if it needs one,
// since CT_init answers -8 when it cannot connect.
class KbcoreTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        module_ = LoadLibraryA("kbcore.DLL");
        ASSERT_NE(module_, nullptr);
        init_ = reinterpret_cast<CtInit>(GetProcAddress(module_, "CT_init"));
        data_ = reinterpret_cast<CtData>(GetProcAddress(module_, "CT_data"));
        close_ = reinterpret_cast<CtClose>(GetProcAddress(module_, "CT_close"));
        ASSERT_TRUE(init_ && data_ && close_);
    }
    // Also runs when SetUp stopped at a failed assertion, hence the null check. The line_ member
    // is destroyed after this, so a line still plugged outlasts the library's unloading.
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    void Plug() {
        line_ = std::make_unique<sim::SimKeyboardLine>(*sim::FindModel("kb"), root() / "dev" / "KBRDR");
        ASSERT_TRUE(line_->Start()) << line_->Problem();
    }
    // One exchange with terminal 1; the result, the answer and the answering unit.
    signed char Send(std::uint8_t dad, const Bytes& command, Bytes& answer, std::uint8_t* unit = nullptr,
                     unsigned short room = 300) {
        // Both addresses are passed by pointer and overwritten on success: d comes back as 2, the
        // host, and s as the unit that answered.
        unsigned char d = dad, s = 2;
        answer.assign(room, 0);
        // Goes in as the room in the buffer and comes back as the length of the answer.
        unsigned short length = room;
        signed char result = data_(1, &d, &s, static_cast<unsigned short>(command.size()), command.data(), &length,
                                   answer.data());
        // A failed exchange leaves the answer empty, so callers check the result before they take
        // the last two bytes from the end.
        answer.resize(result == 0 ? length : 0);
        if (unit != nullptr) *unit = s;
        if (result == 0) {
            EXPECT_EQ(d, 2);
        }
        return result;
    }
    std::string Hex(const Bytes& bytes) { return sim::HexText(bytes); }

    HMODULE module_ = nullptr;
    CtInit init_ = nullptr;
    CtData data_ = nullptr;
    CtClose close_ = nullptr;
    // Resetting this pointer is how the tests pull the reader out while the library is still
    // connected.
    std::unique_ptr<sim::SimKeyboardLine> line_;
};

// Walks one session from CT_init to CT_close. Destination 1 addresses the terminal and 0 the card,
// and the unit reported back must match the one addressed.
TEST_F(KbcoreTest, ExchangesWithTheTerminalAndTheCard) {
    Plug();
    EXPECT_EQ(init_(1, 2), -1) << "the keyboard is port 1";
    ASSERT_EQ(init_(1, 1), 0);
    EXPECT_EQ(init_(1, 1), -1) << "terminal 1 is open already";
    line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
    Bytes answer;
    std::uint8_t unit = 0;
    ASSERT_EQ(Send(1, {0x20, 0x11, 0x00, 0x00, 0x00}, answer, &unit), 0);
    EXPECT_EQ(Hex(answer), "90 00");
    EXPECT_EQ(unit, 1);
    ASSERT_EQ(Send(1, {0x20, 0x12, 0x01, 0x01, 0x00}, answer), 0);
    // The status is compared alone, because the answer may carry data from the card in front of
    // it.
    EXPECT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), "90 01");
    ASSERT_EQ(Send(0, {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xD2, 0x76, 0x00, 0x01, 0x99, 0x4B, 0x56, 0x01}, answer,
                   &unit),
              0);
    EXPECT_EQ(Hex(answer), "90 00");
    EXPECT_EQ(unit, 0);
    ASSERT_EQ(Send(0, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01}, answer), 0);
    EXPECT_EQ(Hex(answer), "90 00");
    // READ BINARY asks for 0x10 bytes: 16 of data and 2 of status make the 18 expected.
    ASSERT_EQ(Send(0, {0x00, 0xB0, 0x00, 0x00, 0x10}, answer), 0);
    EXPECT_EQ(answer.size(), 18u) << Hex(answer);
    // The reader's versions: three bytes of its own (firmware 2.3.15).
    ASSERT_EQ(Send(1, {0x20, 0x13, 0x00, 0x47}, answer), 0);
    EXPECT_EQ(Hex(answer), "47 23 15");
    // GET STATUS 81: the slot and the keyboard as keypad, no display.
    ASSERT_EQ(Send(1, {0x20, 0x13, 0x00, 0x81, 0x00}, answer), 0);
    EXPECT_EQ(Hex(answer), "81 02 01 50 90 00");
    // The same answer has 6 bytes and the room is 4. The exchange itself runs; CT_data then
    // refuses to copy and reports a length of 0.
    EXPECT_EQ(Send(1, {0x20, 0x13, 0x00, 0x81, 0x00}, answer, nullptr, 4), -11) << "the answer does not fit";
    // CT_data refuses fewer than 4 bytes before it touches the line.
    EXPECT_EQ(Send(1, {0x20, 0x11}, answer), -1) << "too short for a command";
    EXPECT_EQ(close_(1), 0);
    EXPECT_EQ(close_(1), -1);
    EXPECT_EQ(Send(1, {0x20, 0x11, 0x00, 0x00, 0x00}, answer), -1) << "closed";
}

// The three entries share one session and one card, so their order matters: the wrong PIN follows
// a right one, and 63 C2 says that two tries are left.
TEST_F(KbcoreTest, PinEntryOnTheKeyboardAndItsTimeOut) {
    Plug();
    ASSERT_EQ(init_(1, 1), 0);
    line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
    Bytes answer;
    ASSERT_EQ(Send(1, {0x20, 0x12, 0x01, 0x01, 0x00}, answer), 0);
    struct Case {
        const char* name;
        std::string keys;  // empty: the control ends the entry as timed out
        const char* status;
    } cases[] = {{"right PIN", "1234", "90 00"}, {"wrong PIN, counted once", "9999", "63 C2"}, {"time-out", "", "64 00"}};
    for (const Case& c : cases) {
        // Send blocks until the PIN entry ends, so the keys have to come from a second thread. It
        // waits until the reader runs the command, since keys typed earlier would belong to no
        // entry.
        std::thread keyboard([&] {
            ASSERT_TRUE(testing_support::Eventually([&] { return line_->Reader().CommandRunning(); })) << c.name;
            if (c.keys.empty()) line_->Reader().TimeOutDialogue();
            else line_->Reader().TypePin(c.keys);
        });
        const signed char result = Send(1, kPinCommand, answer);
        // Joined before the result is asserted: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process.
        keyboard.join();
        // A time-out of the entry counts as a completed exchange too. The reader answers 64 00
        // itself, well before CT_data would give up the line with -10.
        ASSERT_EQ(result, 0) << c.name;
        EXPECT_EQ(Hex(Bytes(answer.end() - 2, answer.end())), c.status) << c.name;
    }
    EXPECT_EQ(close_(1), 0);
}

TEST_F(KbcoreTest, CardEventsKeepTheTwoEvents) {
    Plug();
    line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
    ASSERT_EQ(init_(1, 1), 0);
    // OpenEventA finds existing events only, so it comes after CT_init has started the monitor.
    // The change event also needs the right to modify, because the test resets it.
    HANDLE changed = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, standin::kCardMonitorEventName);
    HANDLE status = OpenEventA(SYNCHRONIZE, FALSE, standin::kCardStatusEventName);
    ASSERT_NE(changed, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(WaitForSingleObject(status, 0), kSignalled) << "a card is in from the start";
    EXPECT_EQ(WaitForSingleObject(changed, 0), kNotSignalled) << "no change yet";
    // Starts with a removal because the card is already in. Each round waits for the change,
    // clears it for the next round and then reads the status without waiting, so the status must
    // be up to date by the time the change is signalled.
    for (bool insert : {false, true, false}) {
        if (insert) line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
        else line_->Reader().RemoveCard();
        ASSERT_EQ(WaitForSingleObject(changed, 10000), kSignalled);
        ResetEvent(changed);
        EXPECT_EQ(WaitForSingleObject(status, 0), insert ? kSignalled : kNotSignalled);
    }
    // The line going is a change too: no card can be in a reader that is gone.
    line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
    ASSERT_EQ(WaitForSingleObject(changed, 10000), kSignalled);
    ResetEvent(changed);
    line_.reset();
    ASSERT_EQ(WaitForSingleObject(changed, 10000), kSignalled);
    EXPECT_EQ(WaitForSingleObject(status, 0), kNotSignalled);
    // Closing succeeds although the line has already gone, because CT_close depends on the
    // terminal being registered and not on its connection.
    EXPECT_EQ(close_(1), 0);
    CloseHandle(changed);
    CloseHandle(status);
}

TEST_F(KbcoreTest, TheLineGoingEndsTheRunningExchange) {
    Plug();
    ASSERT_EQ(init_(1, 1), 0);
    line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
    Bytes answer;
    ASSERT_EQ(Send(1, {0x20, 0x12, 0x01, 0x01, 0x00}, answer), 0);
    // Destroys the simulated reader while CT_data waits for the PIN. The main thread leaves line_
    // alone until the join, so the two do not use the pointer at once.
    std::thread unplug([&] {
        ASSERT_TRUE(testing_support::Eventually([&] { return line_->Reader().CommandRunning(); }));
        line_.reset();
    });
    EXPECT_EQ(Send(1, kPinCommand, answer), -10);
    unplug.join();
    EXPECT_EQ(Send(1, {0x20, 0x11, 0x00, 0x00, 0x00}, answer), -10) << "gone until CT_close";
    EXPECT_EQ(close_(1), 0);
    // The answer is -8 and not -1: CT_close has released terminal number 1, and CT_init gets as
    // far as connecting.
    EXPECT_EQ(init_(1, 1), -8) << "no keyboard line";
}

TEST_F(KbcoreTest, ALineThatIsNotTheRootOwnersIsNotUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play a second local user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    // The second user has to pass through the root directory and create a socket in dev, hence the
    // wider permissions on both.
    std::filesystem::permissions(root(), std::filesystem::perms(0755));
    std::filesystem::create_directories(root() / "dev");
    std::filesystem::permissions(root() / "dev", std::filesystem::perms::all);
    // The child reports through ready that it listens; the parent ends it by closing its end of
    // done.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // Made before the fork: the child of a process with threads may only make async-signal-safe calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (root() / "dev" / "KBRDR").string();
    // The added 1 copies the terminating zero. The path has to fit into sun_path, which is a short
    // fixed array.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const pid_t child = fork();
    if (child == 0) {
        // Another user plants a listener where the line is looked for.
        close(ready[0]);
        // Without this the child would hold a write end of done itself, and its read below would
        // not see the end of file when the parent closes the other one.
        close(done[1]);
        // The group is changed first, because a process that has given up root can no longer
        // change it. The exit codes 2 and 3 tell the parent which step failed.
        if (setgid(users.Gid(0)) != 0 || setuid(users.Uid(0)) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) _exit(3);
        (void)!write(ready[1], "x", 1);
        char c;
        (void)!read(done[0], &c, 1);
        // Leaves without running exit handlers or destructors, which belong to the parent's copy
        // of the test.
        _exit(0);
    }
    // With the parent's copy closed, a child that dies early shows up as end of file on ready.
    close(ready[1]);
    close(done[0]);
    const bool listening = testing_support::ReadByteWithin(ready[0]).has_value();
    if (listening) {
        // An expectation and not an assertion, so that the child is still released and waited for
        // when it fails.
        EXPECT_EQ(init_(1, 1), -8);
    }
    close(done[1]);  // the child ends
    const int status = testing_support::WaitForChild(child, "another user's listener");
    close(ready[0]);
    // Asserted last, after the child has been reaped and the pipes closed, so that its exit status
    // can be part of the message.
    ASSERT_TRUE(listening) << "the second user's listener did not start: " << status;
}

// Start and Stop answer nonzero on success and 0 when there is nothing to do or no line to watch,
// the reverse of the CT-API's 0 for success.
TEST_F(KbcoreTest, TheOlderSystemsMonitorRunsBetweenStartAndStop) {
    HMODULE evtmon = LoadLibraryA("evtmon.DLL");
    ASSERT_NE(evtmon, nullptr);
    auto start = reinterpret_cast<int (*)()>(GetProcAddress(evtmon, "Start"));
    auto stop = reinterpret_cast<int (*)()>(GetProcAddress(evtmon, "Stop"));
    ASSERT_TRUE(start && stop);
    EXPECT_EQ(start(), 0) << "no keyboard line";
    EXPECT_EQ(stop(), 0) << "nothing runs";
    Plug();
    ASSERT_NE(start(), 0);
    HANDLE changed = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, standin::kCardMonitorEventName);
    ASSERT_NE(changed, nullptr);
    line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
    EXPECT_EQ(WaitForSingleObject(changed, 10000), kSignalled);
    EXPECT_NE(stop(), 0);
    EXPECT_EQ(stop(), 0) << "stopped once";
    CloseHandle(changed);
    FreeLibrary(evtmon);
}

// The bounds are the dialogue's time plus 5 s. Tag 80 gives the time in seconds: 1E is 30, so
// 35000 ms, and the two bytes 00 3C are 60, so 65000 ms. A PIN entry without the tag counts 15 s,
// and a PIN change counts its time three times: 3 x 10 + 5 = 35 s.
TEST(KbLineBoundTest, EachCommandWaitsAsLongAsItsDialogueMay) {
    struct Case {
        const char* name;
        Bytes command;
        int boundMs;
    } cases[] = {
        {"plain command", {0x20, 0x13, 0x00, 0x80, 0x00}, 5000},
        {"card command", {0x00, 0xB0, 0x00, 0x00, 0x10}, 5000},
        {"PIN entry, default time", {0x20, 0x18, 0x01, 0x00, 0x03, 0x52, 0x01, 0x11}, 20000},
        {"PIN entry, 30 s", {0x20, 0x18, 0x01, 0x00, 0x06, 0x52, 0x01, 0x11, 0x80, 0x01, 0x1E}, 35000},
        {"PIN entry, two-byte time", {0x20, 0x18, 0x01, 0x00, 0x07, 0x80, 0x02, 0x00, 0x3C, 0x52, 0x01, 0x11}, 65000},
        {"PIN change, three entries", {0x20, 0x19, 0x01, 0x00, 0x03, 0x80, 0x01, 0x0A}, 35000},
        {"REQUEST ICC without a time", {0x20, 0x12, 0x01, 0x01, 0x00}, 5000},
        {"REQUEST ICC waiting 10 s", {0x20, 0x12, 0x01, 0x01, 0x03, 0x80, 0x01, 0x0A}, 15000},
        {"tag running past the data", {0x20, 0x18, 0x01, 0x00, 0x03, 0x80, 0x05, 0x01}, 20000},
    };
    // In the last case tag 80 claims 5 bytes where 1 is left, so its value is ignored and the
    // default bound of 20000 ms applies.
    for (const Case& c : cases) EXPECT_EQ(standin::ExchangeBoundMs(c.command), c.boundMs) << c.name;
}

// Each refusal breaks one rule: an empty message, a command under 4 bytes, a watch request with a
// byte too many, a message over the maximum, an answer without a full two-byte status, a card
// state other than 0 or 1, and an unknown type. The accepted exchange carries the shortest command
// allowed.
TEST(KbLineMessagesTest, MalformedMessagesAreRefused) {
    using namespace sim::kbline;
    EXPECT_FALSE(ParseRequest(Bytes{}));
    EXPECT_FALSE(ParseRequest(Bytes{kExchange, 1, 0x20, 0x11}));
    EXPECT_FALSE(ParseRequest(Bytes{kWatchCards, 0}));
    EXPECT_FALSE(ParseRequest(Bytes(kMaxMessage + 1, kExchange)));
    EXPECT_TRUE(ParseRequest(Bytes{kExchange, 1, 0x20, 0x11, 0x00, 0x00}));
    EXPECT_FALSE(ParseReply(Bytes{kAnswer, 1, 0x90}));
    EXPECT_FALSE(ParseReply(Bytes{kCardChange, 2}));
    EXPECT_FALSE(ParseReply(Bytes{0x42, 0}));
    EXPECT_TRUE(ParseReply(Bytes{kCardChange, 1}));
}

}  // namespace
