// Device I/O from user mode to the test driver KvEcho in the root's system host: opens, buffered and
// direct transfers, overlapped calls, cancellation and its race with completion, close with pending
// requests, process death, named events shared with user mode, blocking dispatch routines, bad
// channel messages and failing pool. Every test ends with the kernel's teardown check.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/device_protocol.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/synch.h"
#include "testing/child_wait.h"
#include "testing/eventually.h"
#include "testing/kernel_fixture.h"
#include "testing/kvecho_codes.h"
#include "testing/kvusbfn_codes.h"

namespace {

using testing_support::KernelTest;

struct Opener {
    ULONG pid;
    ULONG uid;
    std::uint16_t nameLength;
    char16_t name[64];
};

HANDLE Open(const char* name, DWORD flags = 0) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

class Overlapped {
public:
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(ov.hEvent); }
    OVERLAPPED ov{};
};

class DeviceIo : public KernelTest {};

TEST_F(DeviceIo, OpensByLinkNameWithTheRestAsFileNameAndTheOpenerFromCredentials) {
    HANDLE device = Open(R"(\\.\kvecho\cardsvc\model)");
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    Opener opener{};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_OPENER, nullptr, 0, &opener, sizeof opener, &got, nullptr));
    EXPECT_EQ(got, sizeof opener);
    EXPECT_EQ(opener.pid, static_cast<ULONG>(::getpid()));
    EXPECT_EQ(opener.uid, static_cast<ULONG>(::getuid()));
    EXPECT_EQ(std::u16string(opener.name, opener.nameLength / 2), u"\\cardsvc\\model");
    EXPECT_TRUE(CloseHandle(device));

    struct Case {
        const char* name;
        DWORD error;
    };
    for (const Case& c : {Case{R"(\\.\KvEcho\deny)", ERROR_ACCESS_DENIED}, Case{R"(\\.\NoSuchDevice)", ERROR_FILE_NOT_FOUND},
                          Case{R"(\\.\)", ERROR_INVALID_NAME}}) {
        EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

TEST_F(DeviceIo, BufferedAndDirectControlCarryTheCallersBytes) {
    HANDLE device = Open(R"(\\.\KvEcho)");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    char in[] = "ping";
    char out[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_ECHO, in, 4, out, sizeof out, &got, nullptr));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(out, 4), "ping");

    // Direct I/O shows the driver the output buffer as the caller filled it (the guard).
    char direct[12] = {'G', 'A', 'R', 'D'};
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_ECHO_DIRECT, in, 4, direct, sizeof direct, &got, nullptr));
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(std::string(direct, 8), "GARDping");
    char noGuard[12] = {};
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_KVECHO_ECHO_DIRECT, in, 4, noGuard, sizeof noGuard, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_FALSE(DeviceIoControl(device, 0x8000FFFC, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(device);
}

TEST_F(DeviceIo, OverlappedReadPendsUntilDataIsWrittenAndSetsItsEvent) {
    for (const char* name : {R"(\\.\KvEcho)", R"(\\.\KvEchoDirect)"}) {
        HANDLE device = Open(name, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        Overlapped read;
        char buffer[32] = {};
        DWORD got = 0;
        EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, &got, &read.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << name;
        EXPECT_FALSE(HasOverlappedIoCompleted(&read.ov));
        EXPECT_FALSE(GetOverlappedResult(device, &read.ov, &got, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

        DWORD written = 0;
        ASSERT_TRUE(WriteFile(device, "hello", 5, &written, nullptr)) << GetLastError();
        EXPECT_EQ(written, 5u);
        EXPECT_EQ(WaitForSingleObject(read.ov.hEvent, 10000), WAIT_OBJECT_0);
        ASSERT_TRUE(GetOverlappedResult(device, &read.ov, &got, TRUE));
        EXPECT_EQ(got, 5u);
        EXPECT_EQ(std::string(buffer, 5), "hello") << name;

        // Data already there: the overlapped call completes at once.
        ASSERT_TRUE(WriteFile(device, "again", 5, &written, nullptr));
        EXPECT_TRUE(ReadFile(device, buffer, sizeof buffer, &got, &read.ov));
        EXPECT_EQ(got, 5u);
        CloseHandle(device);
    }
}

// The host sets the event of an overlapped call itself and the thread that wakes for it takes the
// completion before its wait returns: the buffer is filled by then, an auto-reset event is set once,
// and a completion that nobody waits for is still taken, within a short time.
TEST_F(DeviceIo, AnEventTheHostSetsIsSetOnceAfterTheBufferIsFilled) {
    HANDLE device = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    auto internal = [](OVERLAPPED& ov) {
        return static_cast<NTSTATUS>(
            static_cast<std::uint32_t>(std::atomic_ref<ULONG_PTR>(ov.Internal).load(std::memory_order_acquire)));
    };
    for (int round = 0; round < 20; ++round) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset
        char buffer[16] = {};
        DWORD got = 0;
        ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, &got, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(device, "direct", 6, &written, nullptr));
        ASSERT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
        // Looked at straight after the wait, without asking the platform.
        EXPECT_EQ(internal(ov), STATUS_SUCCESS);
        EXPECT_EQ(ov.InternalHigh, 6u);
        EXPECT_EQ(std::string(buffer, 6), "direct");
        EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "set twice";
        CloseHandle(ov.hEvent);
    }

    // The waiter holds another handle of the OVERLAPPED's (named) event: the completion is taken for
    // that wait all the same.
    {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, "kv-device-io-direct");
        HANDLE other = OpenEventA(SYNCHRONIZE, FALSE, "kv-device-io-direct");
        ASSERT_NE(other, nullptr);
        ASSERT_NE(other, ov.hEvent);
        char buffer[16] = {};
        DWORD got = 0, written = 0;
        ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, &got, &ov));
        ASSERT_TRUE(WriteFile(device, "other", 5, &written, nullptr));
        ASSERT_EQ(WaitForSingleObject(other, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(internal(ov), STATUS_SUCCESS);
        EXPECT_EQ(std::string(buffer, 5), "other");
        CloseHandle(other);
        CloseHandle(ov.hEvent);
    }

    // Nobody waits: the completion is taken all the same, and the event stays set.
    Overlapped read;
    char buffer[16] = {};
    DWORD got = 0, written = 0;
    ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, &got, &read.ov));
    ASSERT_TRUE(WriteFile(device, "unwatched", 9, &written, nullptr));
    EXPECT_TRUE(testing_support::Eventually([&] { return internal(read.ov) != STATUS_PENDING; }));
    EXPECT_EQ(std::string(buffer, 9), "unwatched");
    EXPECT_EQ(WaitForSingleObject(read.ov.hEvent, 0), WAIT_OBJECT_0);

    // A forked child that waits for an event of its own leaves the parent's completion where it is.
    Overlapped forked;
    ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, &got, &forked.ov));
    ASSERT_TRUE(WriteFile(device, "parent's", 8, &written, nullptr));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE own = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        ::_exit(own != nullptr && WaitForSingleObject(own, 1000) == WAIT_OBJECT_0 ? 0 : 1);
    }
    const int status = testing_support::WaitForChild(child, "a child waiting for an event of its own");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(WaitForSingleObject(forked.ov.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(internal(forked.ov), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 8), "parent's");
    CloseHandle(device);
}

// Other threads of the process take completions off the second channel as they wait for objects of
// their own, at any moment: whichever thread takes it, the call's status is final by the time its
// waiter wakes, round after round with the same event.
TEST_F(DeviceIo, ACompletionAnotherThreadTakesIsFinalWhenItsWaiterWakes) {
    HANDLE device = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::atomic<bool> stop{false};
    std::vector<std::thread> takers;
    for (int i = 0; i < 3; ++i)
        takers.emplace_back([&stop] {
            // Each look at an OVERLAPPED still pending takes the completions that came.
            OVERLAPPED idle{};
            idle.Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
            while (!stop.load()) HasOverlappedIoCompleted(&idle);
        });
    Overlapped read;
    int incomplete = 0;
    for (int round = 0; round < 5000 && incomplete == 0; ++round) {
        char buffer[16] = {};
        DWORD got = 0, written = 0;
        ResetEvent(read.ov.hEvent);
        ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, &got, &read.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(WriteFile(device, "round", 5, &written, nullptr));
        ASSERT_EQ(WaitForSingleObject(read.ov.hEvent, 10000), WAIT_OBJECT_0);
        if (!GetOverlappedResult(device, &read.ov, &got, FALSE)) {
            ++incomplete;
            ADD_FAILURE() << "round " << round << ": error " << GetLastError();
        }
    }
    stop = true;
    for (auto& taker : takers) taker.join();
    CloseHandle(device);
}

TEST_F(DeviceIo, CancelIoEndsThePendingRequestsOfTheThread) {
    HANDLE device = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Overlapped read, pend;
    char buffer[8];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, &got, &read.ov));
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &pend.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIo(device));
    for (OVERLAPPED* ov : {&read.ov, &pend.ov}) {
        EXPECT_FALSE(GetOverlappedResult(device, ov, &got, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    }
    // Without an event: the wait is on the request itself.
    OVERLAPPED bare{};
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &bare));
    std::thread cancel([&] { CancelIoEx(device, &bare); });
    EXPECT_FALSE(GetOverlappedResult(device, &bare, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    cancel.join();
    CloseHandle(device);
}

TEST_F(DeviceIo, CancelRacingCompletionEndsEveryRequestExactlyOnce) {
    HANDLE device = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
    HANDLE control = Open(R"(\\.\KvEcho)");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    int completed = 0, cancelled = 0;
    for (int round = 0; round < 300; ++round) {
        Overlapped pend;
        DWORD got = 0;
        ASSERT_FALSE(DeviceIoControl(device, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &pend.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        std::atomic<bool> go{false};
        std::thread releaser([&] {
            while (!go) {
            }
            DWORD n = 0, released = 0;
            DeviceIoControl(control, IOCTL_KVECHO_RELEASE, nullptr, 0, &released, sizeof released, &n, nullptr);
        });
        std::thread canceller([&] {
            while (!go) {
            }
            CancelIoEx(device, &pend.ov);
        });
        go = true;
        releaser.join();
        canceller.join();
        if (GetOverlappedResult(device, &pend.ov, &got, TRUE))
            ++completed;
        else if (GetLastError() == ERROR_OPERATION_ABORTED)
            ++cancelled;
        else
            ADD_FAILURE() << "round " << round << ": error " << GetLastError();
    }
    EXPECT_EQ(completed + cancelled, 300);
    CloseHandle(control);
    CloseHandle(device);
}

// A kind of overlapped call that keeps pending is no longer waited for: its caller goes on at once
// and its outcome comes as its completion. Whatever that outcome is, it reaches the caller's buffer
// and event: data that was there already, a cancel of all the handle's requests from another thread
// that overtakes the call on its way, the handle closed by another thread meanwhile.
TEST_F(DeviceIo, ACallOfAKindThatPendsEndsAsItsCompletionWhateverItsOutcome) {
    HANDLE device = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Overlapped read;
    char buffer[32] = {};
    DWORD got = 0, written = 0;
    auto readAnswers = [&](const char* text) {
        const bool atOnce = ReadFile(device, buffer, sizeof buffer, &got, &read.ov) != 0;
        if (!atOnce && GetLastError() != ERROR_IO_PENDING) return std::string("error ") + std::to_string(GetLastError());
        if (text != nullptr && !WriteFile(device, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr))
            return std::string("the write failed");
        if (WaitForSingleObject(read.ov.hEvent, 10000) != WAIT_OBJECT_0) return std::string("no completion");
        if (!GetOverlappedResult(device, &read.ov, &got, TRUE)) return std::string("failed ") + std::to_string(GetLastError());
        return std::string(buffer, got);
    };
    for (const char* text : {"one", "two", "three", "four", "five", "six"}) ASSERT_EQ(readAnswers(text), text);
    // The data is there before the call.
    ASSERT_TRUE(WriteFile(device, "there", 5, &written, nullptr));
    EXPECT_EQ(readAnswers(nullptr), "there");
    EXPECT_EQ(readAnswers("after"), "after") << "the kind still pends";

    for (int round = 0; round < 50; ++round) {
        Overlapped pend;
        std::atomic<bool> sent{false};
        std::thread canceller([&] {
            while (!sent) {
            }
            CancelIoEx(device, nullptr);
        });
        const BOOL atOnce = DeviceIoControl(device, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &pend.ov);
        sent = true;
        canceller.join();
        ASSERT_FALSE(atOnce);
        ASSERT_EQ(WaitForSingleObject(pend.ov.hEvent, 10000), WAIT_OBJECT_0) << "round " << round;
        EXPECT_FALSE(GetOverlappedResult(device, &pend.ov, &got, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED) << "round " << round;
    }

    for (int round = 0; round < 20; ++round) {
        HANDLE other = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        for (int i = 0; i < 5; ++i) {
            ASSERT_FALSE(ReadFile(other, buffer, sizeof buffer, &got, &read.ov));
            ASSERT_TRUE(CancelIo(other));
            ASSERT_FALSE(GetOverlappedResult(other, &read.ov, &got, TRUE));
        }
        std::atomic<bool> sent{false};
        std::thread closer([&] {
            while (!sent) {
            }
            CloseHandle(other);
        });
        EXPECT_FALSE(ReadFile(other, buffer, sizeof buffer, &got, &read.ov));
        sent = true;
        closer.join();
        ASSERT_EQ(WaitForSingleObject(read.ov.hEvent, 10000), WAIT_OBJECT_0) << "round " << round;
        EXPECT_FALSE(GetOverlappedResult(other, &read.ov, &got, TRUE));
    }
    CloseHandle(device);
}

TEST_F(DeviceIo, CloseCleansUpThePendingReadsOfTheFile) {
    HANDLE device = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Overlapped read;
    char buffer[8];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, &got, &read.ov));
    ASSERT_TRUE(CloseHandle(device));
    EXPECT_EQ(WaitForSingleObject(read.ov.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(read.ov.Internal), STATUS_CANCELLED);
    // The closed handle is no device any more.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_KVECHO_ECHO, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceIo, ADispatchRoutineThatBlocksHoldsOnlyItsOwnRequest) {
    HANDLE blocked = Open(R"(\\.\KvEcho)");
    HANDLE other = Open(R"(\\.\KvEcho)");
    ASSERT_NE(blocked, INVALID_HANDLE_VALUE);
    std::atomic<bool> returned{false};
    std::thread holder([&] {
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(blocked, IOCTL_KVECHO_BLOCK, nullptr, 0, nullptr, 0, &got, nullptr));
        returned = true;
    });
    char out[4];
    DWORD got = 0;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(DeviceIoControl(other, IOCTL_KVECHO_ECHO, const_cast<char*>("abcd"), 4, out, 4, &got, nullptr));
    EXPECT_FALSE(returned);
    ASSERT_TRUE(DeviceIoControl(other, IOCTL_KVECHO_UNBLOCK, nullptr, 0, nullptr, 0, &got, nullptr));
    holder.join();
    EXPECT_TRUE(returned);
    CloseHandle(blocked);
    CloseHandle(other);
}

// The worker that served a call looks a short while for the channel's next call before the channel
// goes back to the workers' watch: a call that comes at any moment around the end of that look, or
// later, is answered (none is left unread between the look and the watch).
TEST_F(DeviceIo, CallsThatFollowAtAnyGapAreEachAnswered) {
    HANDLE device = Open(R"(\\.\KvEcho)");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    char out[4];
    DWORD got = 0;
    for (int round = 0; round < 300; ++round)
        for (int gapUs : {0, 10, 30, 45, 50, 55, 70, 120, 400}) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(gapUs);
            while (std::chrono::steady_clock::now() < until) {
            }
            ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_ECHO, const_cast<char*>("abcd"), 4, out, 4, &got, nullptr))
                << "gap " << gapUs << " us, round " << round << ": " << GetLastError();
        }
    CloseHandle(device);
}

TEST_F(DeviceIo, ANamedKernelEventIsTheUserModeEventOfThatName) {
    HANDLE device = Open(R"(\\.\KvEcho)");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_NAMED_EVENT, const_cast<char*>("KvEchoSignal"), 12, nullptr, 0,
                                &got, nullptr));
    HANDLE event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "Global\\KvEchoSignal");
    ASSERT_NE(event, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_SET_NAMED, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    // And the other way: user mode sets, the driver's wait ends.
    ResetEvent(event);
    std::thread setter([&] { SetEvent(event); });
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_WAIT_NAMED, nullptr, 0, nullptr, 0, &got, nullptr));
    setter.join();
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_CLOSE_NAMED, nullptr, 0, nullptr, 0, &got, nullptr));
    CloseHandle(event);
    CloseHandle(device);
}

TEST_F(DeviceIo, TheTeardownCheckSeesThreadsAndPoolLeftBehind) {
    HANDLE device = Open(R"(\\.\KvEcho)");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_START_THREAD, nullptr, 0, nullptr, 0, &got, nullptr));
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_LEAK, nullptr, 0, nullptr, 0, &got, nullptr));
    platform::client::KernelCounts counts;
    ASSERT_EQ(platform::client::QueryKernelCounts(counts), ERROR_SUCCESS);
    EXPECT_EQ(counts.threads, 1u);
    EXPECT_GE(counts.poolBlocks, 2u);  // the leak and the file's context
    EXPECT_NE(counts.detail.find("Leak x1"), std::string::npos) << counts.detail;
    EXPECT_EQ(counts.files, 1u);
    EXPECT_EQ(counts.links, 3u);  // one per device
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_STOP_THREAD, nullptr, 0, nullptr, 0, &got, nullptr));
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_UNLEAK, nullptr, 0, nullptr, 0, &got, nullptr));
    CloseHandle(device);
}

// At exit a thread's own objects go before what the program's statics and exit handlers still do: a
// device call from there (a library closing its reader) works on a channel of its own.
HANDLE g_lateDevice = INVALID_HANDLE_VALUE;

// An exit handler: runs after the thread's own objects are gone, and ends the process before anything else.
void EchoLateAndEnd() {
    char late[8] = {};
    DWORD n = 0;
    const bool ok = DeviceIoControl(g_lateDevice, IOCTL_KVECHO_ECHO, const_cast<char*>("late"), 4, late, sizeof late,
                                    &n, nullptr) &&
                    n == 4 && std::string(late, 4) == "late" && CloseHandle(g_lateDevice);
    ::_exit(ok ? 0 : 1);
}

TEST_F(DeviceIo, ACallAfterTheThreadsOwnObjectsWentAtExitStillWorks) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_lateDevice = Open(R"(\\.\KvEcho)");
        char out[8] = {};
        DWORD got = 0;
        if (g_lateDevice == INVALID_HANDLE_VALUE ||
            !DeviceIoControl(g_lateDevice, IOCTL_KVECHO_ECHO, const_cast<char*>("ping"), 4, out, sizeof out, &got, nullptr))
            ::_exit(2);
        std::atexit(EchoLateAndEnd);
        std::exit(3);
    }
    const int status = testing_support::WaitForChild(child, "a late call at exit");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing_support::WaitForNoFiles().files, 0u);
}

// Forks a child that runs `hold` (opens and leaves requests pending), tells its outcome on a pipe and
// waits; the child is killed once it told, or after the bound. The outcome told (1 for true), or none.
template <typename Hold>
std::optional<char> OutcomeOfAKilledHolder(const char* what, Hold hold) {
    int ready[2];
    if (::pipe(ready) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(ready[0]);
        const char byte = hold() ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    const std::optional<char> byte = testing_support::ReadByteWithin(ready[0]);
    ::close(ready[0]);
    testing_support::StopChild(child, what, SIGKILL);
    return byte;
}

TEST_F(DeviceIo, AProcessKilledWithPendingRequestsLeavesNothingBehind) {
    const std::optional<char> byte = OutcomeOfAKilledHolder("a process with pending requests", [] {
        HANDLE device = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
        static OVERLAPPED read{}, pend{};
        static char buffer[16];
        DWORD got = 0;
        bool ok = device != INVALID_HANDLE_VALUE && !ReadFile(device, buffer, sizeof buffer, &got, &read) &&
                  !DeviceIoControl(device, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &pend) &&
                  GetLastError() == ERROR_IO_PENDING;
        // A request the driver holds on a handle the process has closed already is its request too.
        HANDLE closed = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
        static OVERLAPPED held{};
        return ok && closed != INVALID_HANDLE_VALUE &&
               !DeviceIoControl(closed, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &held) &&
               GetLastError() == ERROR_IO_PENDING && CloseHandle(closed);
    });
    ASSERT_TRUE(byte) << "the child never got its requests pending";
    EXPECT_EQ(*byte, 1);
    platform::client::KernelCounts counts = testing_support::WaitForNoFiles();
    EXPECT_EQ(counts.files, 0u);
    EXPECT_EQ(counts.irps, 0u);
    EXPECT_EQ(counts.faults, 0u) << counts.detail;
}

// A file that opens once at a time (as a reader's raw channel does), held by a process that is
// killed with a request pending: the next opener, the moment it has seen the holder end, opens it.
// The file's cleanup takes a while, and the host may not have noticed the end yet (the open at once)
// or be cleaning up (the open a little later): the open waits for the file to be closed instead of
// finding it still held by a process that is gone.
TEST_F(DeviceIo, AFileThatOpensOnceIsFreeTheMomentItsKilledHolderIsSeenEnded) {
    for (const int pauseMs : {0, 100}) {
        SCOPED_TRACE(pauseMs);
        const std::optional<char> byte = OutcomeOfAKilledHolder("the holder of the single file", [] {
            HANDLE device = Open(R"(\\.\KvEcho\single)", FILE_FLAG_OVERLAPPED);
            static OVERLAPPED pend{};
            DWORD got = 0;
            return device != INVALID_HANDLE_VALUE &&
                   !DeviceIoControl(device, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &pend) &&
                   GetLastError() == ERROR_IO_PENDING && Open(R"(\\.\KvEcho\single)") == INVALID_HANDLE_VALUE;
        });
        ASSERT_TRUE(byte) << "the child never held the file";
        ASSERT_EQ(*byte, 1) << "the file opens once, and the child's request pends";
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        HANDLE device = Open(R"(\\.\KvEcho\single)");
        EXPECT_NE(device, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    }
    platform::client::KernelCounts counts = testing_support::WaitForNoFiles();
    EXPECT_EQ(counts.files, 0u);
    EXPECT_EQ(counts.irps, 0u);
    EXPECT_EQ(counts.faults, 0u) << counts.detail;
}

// Raw channel messages, as a broken or hostile process could send them.
class RawChannel {
public:
    RawChannel() {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
        mine_ = pair[0];
        syshost::MessageWriter request(syshost::Request::OpenDeviceChannel);
        request.PutU32(0);
        platform::client::HostReply reply;
        ok_ = platform::client::CallHost(request, reply, {pair[1]}) && reply.error == 0;
        ::close(pair[1]);
    }
    ~RawChannel() { ::close(mine_); }
    bool Ok() const { return ok_; }
    // Sends bytes; the answer's status (or 1 when none came).
    NTSTATUS Exchange(const std::vector<std::uint8_t>& bytes) {
        if (::send(mine_, bytes.data(), bytes.size(), 0) < 0) return 1;
        syshost::DeviceReplyHeader reply{};
        std::uint8_t buffer[512];
        ssize_t got = ::recv(mine_, buffer, sizeof buffer, 0);
        if (got < static_cast<ssize_t>(sizeof reply)) return 1;
        std::memcpy(&reply, buffer, sizeof reply);
        return reply.status;
    }

private:
    int mine_ = -1;
    bool ok_ = false;
};

std::vector<std::uint8_t> Message(const syshost::DeviceRequestHeader& header, std::size_t extra = 0) {
    std::vector<std::uint8_t> bytes(sizeof header + extra, 0x5A);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// A call of a kind that pends goes on its way while its caller goes on, and a cancel of all the
// handle's calls sent later from another thread can reach the host first: the call, when it comes,
// ends cancelled at once instead of pending on. Played here by a cancel of the process's own that
// names every call made before it.
TEST_F(DeviceIo, ACancelThatOvertakesTheCallItNamesEndsItWhenItComes) {
    HANDLE device = Open(R"(\\.\KvEcho)", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Overlapped pend;
    DWORD got = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(DeviceIoControl(device, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &pend.ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(CancelIo(device));
        ASSERT_FALSE(GetOverlappedResult(device, &pend.ov, &got, TRUE));
    }
    RawChannel channel;
    ASSERT_TRUE(channel.Ok());
    syshost::DeviceRequestHeader cancel;
    cancel.op = static_cast<std::uint32_t>(syshost::DeviceOp::Cancel);
    cancel.handle = HandleToULong(device);
    cancel.flags = syshost::kDeviceCancelAll;
    cancel.cookie = std::uint64_t{1} << 62;
    EXPECT_EQ(channel.Exchange(Message(cancel)), STATUS_SUCCESS) << "nothing of the handle pends";
    ASSERT_FALSE(DeviceIoControl(device, IOCTL_KVECHO_PEND, nullptr, 0, nullptr, 0, &got, &pend.ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(WaitForSingleObject(pend.ov.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(device, &pend.ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(device);
}

TEST_F(DeviceIo, BadOrForeignRequestsAreRefusedAndTheHostGoesOn) {
    HANDLE device = Open(R"(\\.\KvEcho)");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    RawChannel channel;
    ASSERT_TRUE(channel.Ok());
    syshost::DeviceRequestHeader header;
    header.op = static_cast<std::uint32_t>(syshost::DeviceOp::Control);
    header.handle = HandleToULong(device);
    header.code = IOCTL_KVECHO_ECHO;
    struct Case {
        const char* what;
        std::uint32_t inLength, outLength, flags;
        std::size_t sent;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"input longer than sent", 100, 0, 0, 10, STATUS_INVALID_PARAMETER},
        {"input shorter than sent", 1, 0, 0, 10, STATUS_INVALID_PARAMETER},
        {"output contents missing", 0, 64, syshost::kDeviceWithOutput, 0, STATUS_INVALID_PARAMETER},
        {"output beyond the limit", 0, syshost::kMaxDeviceData + 1, 0, 0, STATUS_INVALID_PARAMETER},
        {"a well-formed echo", 4, 4, 0, 4, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        header.inLength = c.inLength;
        header.outLength = c.outLength;
        header.flags = c.flags;
        EXPECT_EQ(channel.Exchange(Message(header, c.sent)), c.status) << c.what;
    }
    // A handle this process does not hold, and an unknown operation.
    header.inLength = header.outLength = 0;
    header.flags = 0;
    header.handle = HandleToULong(device) + 4000;
    EXPECT_EQ(channel.Exchange(Message(header)), STATUS_INVALID_HANDLE);
    header.handle = HandleToULong(device);
    header.op = 99;
    EXPECT_EQ(channel.Exchange(Message(header)), STATUS_INVALID_PARAMETER);
    // The device still answers its own process's handle.
    char out[4];
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_KVECHO_ECHO, const_cast<char*>("abcd"), 4, out, 4, &got, nullptr));
    CloseHandle(device);
}

TEST_F(DeviceIo, APoolAllocationThatFailsFailsTheOpen) {
    ASSERT_EQ(platform::client::FailKernelAllocation(1), ERROR_SUCCESS);
    EXPECT_EQ(Open(R"(\\.\KvEcho)"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
    HANDLE device = Open(R"(\\.\KvEcho)");
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

class HostPlugin : public testing_support::TempRootTest {};

TEST_F(HostPlugin, APlugInsUsbDeviceIsStartedInTheHostAndOpensFromUserMode) {
    testing_support::RegisterDriverService("KvUsbFn", "kvusbfn");
    testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_0300", "KvUsbFn");
    ASSERT_EQ(platform::client::LoadHostPlugin("kvtestplug.dll"), ERROR_SUCCESS);
    EXPECT_EQ(platform::client::LoadHostPlugin("kvtestplug.dll"), ERROR_SUCCESS) << "loaded once";
    std::vector<std::string> paths;
    for (int i = 0; i < 4000 && paths.empty(); ++i) {
        ASSERT_EQ(platform::client::ListDeviceInterfaces("{6B1C0F3E-1D2A-4C55-9A11-2F7E3D405162}", paths), ERROR_SUCCESS);
        if (paths.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(paths.size(), 1u);
    for (const std::string& name : {std::string(R"(\\.\KvUsbFn)"), paths[0]}) {
        HANDLE device = Open(name.c_str());
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << name << " " << GetLastError();
        std::uint8_t answer[3] = {};
        DWORD got = 0;
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_VENDOR_IN, nullptr, 0, answer, sizeof answer, &got, nullptr));
        EXPECT_EQ(got, 3u);
        EXPECT_EQ(answer[2], 0x42);
        CloseHandle(device);
    }
    EXPECT_EQ(platform::client::LoadHostPlugin("nosuchplugin.dll"), ERROR_MOD_NOT_FOUND);
}

}  // namespace
