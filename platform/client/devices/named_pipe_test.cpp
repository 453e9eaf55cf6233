/*
 * Exercises named pipes by playing the server and the client in one process, so that each step on
 * one end can be checked at once on the other. Small helpers create the server end, open a reading
 * client, and send, read and count bytes; they fold failures into a marker value and leave the
 * reason to GetLastError. The tests go from stream data and its end, through instance limits and
 * reconnecting, to message boundaries, ownership, waits and access lists. Where a call blocks, a
 * second thread makes it, and the order in which the threads are joined matters.
 */
#include "platform/client/devices/named_pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/object_access.h"
#include "platform/client/objects/synch.h"
#include "testing/eventually.h"
#include "testing/temp_root.h"
#include "testing/thread_activity.h"

namespace {

using NamedPipeTest = testing_support::TempRootTest;

// The default mode is non-blocking, so connecting, reading and writing on the server end return at
// once with an error where a blocking pipe would wait. Tests that need real waits pass PIPE_WAIT
// themselves.
HANDLE KeyPipeServer(const char* name, DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT,
                     DWORD instances = PIPE_UNLIMITED_INSTANCES) {
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, mode, instances, 10000, 10000, 10, nullptr);
}

HANDLE OpenForReading(const char* name) {
    return CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A short write counts as failure too, but then WriteFile itself succeeded and GetLastError says
// nothing about it. Empty text is still written, and succeeds when 0 bytes are reported.
BOOL WriteText(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    BOOL ok = WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return ok && written == text.size();
}

// Makes a single ReadFile call, so the result may be shorter than `size`. A message longer than
// `size` is no error here: its first part is returned and the rest stays for the next call. A real
// failure gives "<error>", which none of the expected texts equals.
std::string ReadText(HANDLE pipe, DWORD size) {
    std::string text(size, '\0');
    DWORD got = 0;
    if (!ReadFile(pipe, text.data(), size, &got, nullptr) && GetLastError() != ERROR_MORE_DATA)
        return "<error>";
    text.resize(got);
    return text;
}

// The two odd values keep the outcomes apart: 0xDEAD means the peek failed and GetLastError tells
// why, while 0xFFFF would mean it succeeded without filling in the total. Neither can be mistaken
// for the small counts expected here.
DWORD Available(HANDLE pipe) {
    DWORD total = 0xFFFF;
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, &total, nullptr) ? total : 0xDEAD;
}

TEST_F(NamedPipeTest, DataBeforeTheCloseStaysReadableThenThePipeIsBroken) {
    const char* name = "\\\\.\\pipe\\vrnx_key_pressed_52";
    EXPECT_EQ(OpenForReading(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE server = KeyPipeServer(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The pipe exists but has no client, and in non-blocking mode the write reports that instead
    // of waiting for one.
    EXPECT_FALSE(WriteText(server, "word"));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING) << "no client yet";

    HANDLE client = OpenForReading("\\\\.\\PIPE\\VRNX_KEY_PRESSED_52");
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "pipe names match without regard to case";
    // FALSE is the good outcome here: the client opened the pipe before the server asked, so the
    // connection already stands and the last error says so.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

    EXPECT_EQ(Available(client), 0u) << "no data yet is not an error";
    ASSERT_TRUE(WriteText(server, "KEYW"));
    ASSERT_TRUE(WriteText(server, std::string(37, 'x')));
    // The two writes run together in a byte pipe: 4 + 37 = 41 bytes.
    EXPECT_EQ(Available(client), 41u);
    char peeked[4];
    DWORD peekedCount = 0;
    // Peeking takes nothing out of the pipe, so the read that follows must get the same four bytes
    // again.
    ASSERT_TRUE(PeekNamedPipe(client, peeked, 4, &peekedCount, nullptr, nullptr));
    EXPECT_EQ(std::string(peeked, peekedCount), "KEYW");
    EXPECT_EQ(ReadText(client, 4), "KEYW");
    // Asks for 100 bytes while 37 are there: a byte read returns what has arrived and does not
    // wait to fill the buffer.
    EXPECT_EQ(ReadText(client, 100), std::string(37, 'x'));

    EXPECT_FALSE(WriteText(client, "no")) << "opened for reading only";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    char none;
    DWORD got = 0;
    // Returns only because the server end is non-blocking; with PIPE_WAIT this read would wait for
    // a client that holds no write access.
    EXPECT_FALSE(ReadFile(server, &none, 1, &got, nullptr)) << "the client never writes";
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA) << "but it is still there";

    ASSERT_TRUE(WriteText(server, "bye"));
    // Closed while "bye" is still unread: the client must get those 3 bytes first, and only the
    // drained pipe reports the break.
    CloseHandle(server);
    EXPECT_EQ(Available(client), 3u);
    EXPECT_EQ(ReadText(client, 10), "bye");
    EXPECT_EQ(Available(client), 0xDEADu);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(ReadFile(client, &none, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(client);
}

TEST_F(NamedPipeTest, BusyInstancesWaitingAndDisconnect) {
    const char* name = "\\\\.\\pipe\\cardprompt_4711";
    // A blocking pipe with an instance limit of 1, so a single client is enough to make the name
    // busy.
    HANDLE server = KeyPipeServer(name, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(KeyPipeServer(name, PIPE_TYPE_BYTE, 1), INVALID_HANDLE_VALUE) << "only one instance allowed";
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_FALSE(WaitNamedPipeA("\\\\.\\pipe\\nobody", 10));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(WaitNamedPipeA(name, 10)) << "a fresh instance is free";

    HANDLE first = OpenForReading(name);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenForReading(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    // The only instance is taken by `first`, so the wait runs its full 30 ms. The error differs
    // from that of a name with no instance at all, which fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(WaitNamedPipeA(name, 30));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

    // The server lets the first client go and listens again; a waiting client then gets in.
    ASSERT_TRUE(WriteText(server, "lost"));
    ASSERT_TRUE(DisconnectNamedPipe(server));
    // What the first client had not read yet may still reach it; then its pipe is broken.
    char rest[8];
    DWORD got = 0;
    // Accepts any amount of leftover data, from none to all of "lost", and stops at the first
    // failed read, whose error is checked next.
    while (ReadFile(first, rest, sizeof rest, &got, nullptr)) {
    }
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(OpenForReading(name), INVALID_HANDLE_VALUE) << "not listening before the next connect";
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    std::atomic<BOOL> waited{FALSE};
    // The two threads may start in either order: the wait holds on while the instance is busy and
    // ends once the connector has it listening again.
    std::thread client([&] { waited = WaitNamedPipeA(name, 60000); });
    std::thread connector([&] { EXPECT_TRUE(ConnectNamedPipe(server, nullptr)); });
    // Only the waiting client is joined here. The connector stays blocked in ConnectNamedPipe
    // until the open below reaches it, so joining it before that open would hang the test.
    client.join();
    EXPECT_TRUE(waited.load());
    HANDLE second = OpenForReading(name);
    connector.join();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteText(server, "hello"));
    EXPECT_EQ(ReadText(second, 5), "hello");

    // A client that came and went before the server asked. The host hands the client its end and
    // only then drops its own copy: on a busy machine the close shows a moment later.
    CloseHandle(second);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // While the host's copy keeps the end open, the server still sees a connected client and the
    // loop tries again. It leaves on any other answer, or after 60 seconds, and the check below
    // then tells whether the closed client was noticed.
    while (!ConnectNamedPipe(server, nullptr) && GetLastError() == ERROR_PIPE_CONNECTED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    // On the server's side a client that has gone shows as ERROR_NO_DATA, not as the
    // ERROR_BROKEN_PIPE a client gets when its server is gone.
    EXPECT_FALSE(WriteText(server, "x"));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(first);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, MessagesKeepTheirBoundaries) {
    const char* name = "\\\\.\\pipe\\messages";
    HANDLE server =
        CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 4,
                         4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The message type chosen by the server does not carry over to the client's reads: a client
    // end starts in byte read mode, where "hello" and "world!" could come back as one run. It has
    // to switch before the first read.
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    ASSERT_TRUE(WriteText(server, "hello"));
    ASSERT_TRUE(WriteText(server, "world!"));

    DWORD total = 0, left = 0;
    ASSERT_TRUE(PeekNamedPipe(client, nullptr, 0, nullptr, &total, &left));
    // Counts only what is left of the first message, the 5 bytes of "hello", not the 11 bytes
    // waiting in all.
    EXPECT_EQ(left, 5u);
    char part[3];
    DWORD got = 0;
    // A buffer of 3 for a message of 5: the call fails with ERROR_MORE_DATA yet delivers "hel",
    // and the remaining "lo" stays at the front of the pipe.
    EXPECT_FALSE(ReadFile(client, part, 3, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(part, got), "hel");
    // There is room for 100 bytes, but the read stops at the end of the message, so "lo" comes
    // alone and "world!" needs a read of its own.
    EXPECT_EQ(ReadText(client, 100), "lo");
    EXPECT_EQ(ReadText(client, 100), "world!");

    ASSERT_TRUE(WriteText(client, "answer"));
    EXPECT_EQ(ReadText(server, 100), "answer");
    CloseHandle(client);
    CloseHandle(server);
}

// A message is one message whatever its size: longer than the pipe's buffers, or empty (its
// reader gets 0 bytes, not the next message).
TEST_F(NamedPipeTest, MessagesOfAnySizeArriveWhole) {
    const char* name = "\\\\.\\pipe\\sizes";
    HANDLE server =
        CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                         4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    // The sizes lie below, at and far above multiples of the 4096-byte buffers. The two zeros in a
    // row show that empty messages are neither dropped nor merged, and the final 3 that the order
    // still holds after the largest one.
    const size_t sizes[] = {8000, 8192, 0, 1, 65536, 0, 0, 150000, 3};
    // Runs the whole list once in each direction, since both ends were opened for reading and
    // writing.
    for (HANDLE from : {server, client}) {
        HANDLE to = from == server ? client : server;
        // The pipe is blocking and some messages exceed its buffers, so a write may wait until the
        // other side reads. Writing and reading on one thread could therefore block for ever.
        std::thread writer([&] {
            for (size_t size : sizes)
                EXPECT_TRUE(WriteText(from, std::string(size, static_cast<char>('a' + size % 26))));
        });
        for (size_t size : sizes) {
            // 200000 is more than the largest message of 150000, so one read must return each
            // message whole; a split message would show as a wrong size. "<error>" is 7 characters
            // long, a size not in the list, so a failed read cannot pass either.
            std::string text = ReadText(to, 200000);
            EXPECT_EQ(text.size(), size);
            // The fill letter follows from the size, so a message mixed up with its neighbour is
            // noticed: 8000 % 26 = 18 gives 's', and 8192 % 26 = 2 gives 'c'.
            EXPECT_EQ(text, std::string(size, static_cast<char>('a' + size % 26)));
        }
        writer.join();
    }
    CloseHandle(client);
    CloseHandle(server);
}

// A client learns who created the instance from the host; a user's pipe folder takes that user's
// instances only.
TEST_F(NamedPipeTest, ClientKnowsTheServerAndUserFoldersRefuseOtherUsers) {
    const std::uint32_t self = static_cast<std::uint32_t>(::geteuid());
    // Any id other than the caller's own will do; the offset only makes sure that the folder
    // belongs to someone else.
    std::string other = platform::UserPipeName(self + 4242, "keys");
    EXPECT_EQ(KeyPipeServer(other.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    std::string own = platform::UserPipeName(self, "keys");
    EXPECT_EQ(own, "\\\\.\\pipe\\user\\" + std::to_string(self) + "\\keys");
    HANDLE server = KeyPipeServer(own.c_str());
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = OpenForReading(own.c_str());
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ULONG pid = 0;
    // Starts at a value that is not a plausible answer: with 0, a result never filled in would
    // pass for the right one when the test runs as root.
    std::uint32_t uid = 0xFFFFFFFF;
    ASSERT_TRUE(GetNamedPipeServerProcessId(client, &pid));
    ASSERT_TRUE(platform::GetNamedPipeServerUserId(client, uid));
    // Both ends live in this process, so the creator reported to the client must be the test
    // itself.
    EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
    EXPECT_EQ(uid, self);
    // A number that was never handed out as a pipe handle must be refused, not answered with the
    // previous pid.
    EXPECT_FALSE(GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(0x7FF0), &pid));
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, WaitForPipeDataWakesForBytesAndForTheOtherEndGoing) {
    const std::string name = platform::UserPipeName(static_cast<std::uint32_t>(::geteuid()), "waited");
    HANDLE server = KeyPipeServer(name.c_str());
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = OpenForReading(name.c_str());
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::WaitForPipeData(client, 20));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    BOOL woke = FALSE;
    // It does not matter whether the write below comes before or after this wait begins: bytes
    // already there end it at once. `woke` is a plain variable, read only after the join.
    std::thread waiter([&] { woke = platform::WaitForPipeData(client, 20000); });
    ASSERT_TRUE(WriteText(server, "ab"));
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(ReadText(client, 2), "ab");
    CloseHandle(server);
    // The pipe was drained just before, so only the hang-up can end this wait. TRUE therefore does
    // not promise data; the peek that follows tells the two apart.
    EXPECT_TRUE(platform::WaitForPipeData(client, 20000)) << "a hang-up wakes it too";
    EXPECT_EQ(Available(client), 0xDEADu);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(client);
}

// A thread blocked on a pipe sleeps (no slices to look at the host) until the wait is cancelled, its
// handle closed, or the process lets go of its host; a cancel that finds no wait says so.
TEST_F(NamedPipeTest, APipeWaitSleepsUntilItIsCancelledClosedOrItsHostIsLetGo) {
    const std::string name = platform::UserPipeName(static_cast<std::uint32_t>(::geteuid()), "sleeper");
    // One way to end a blocked wait and what the blocked call must then return. `end` runs on the
    // test's thread while the waiter sleeps; `error` is 0 where the call is expected to return
    // TRUE.
    struct Case {
        const char* what;
        bool read;  // a blocking ReadFile rather than WaitForPipeData
        std::function<void(HANDLE client)> end;
        BOOL result;
        DWORD error;
    };
    // Cancelling and closing make the blocked call fail, but letting go of the host makes
    // WaitForPipeData return TRUE, because a lost host counts as an event on the pipe just as a
    // hang-up does.
    const Case cases[] = {
        {"a wait cancelled", false, [](HANDLE client) {
             // A cancel reaches only waits already pending, and a sleeping thread need not have
             // entered its pipe wait yet. The request is therefore repeated until one finds a wait
             // to end.
             EXPECT_TRUE(testing_support::Eventually([&] { return CancelIoEx(client, nullptr) == TRUE; }));
         }, FALSE, ERROR_OPERATION_ABORTED},
        {"a read cancelled", true, [](HANDLE client) {
             EXPECT_TRUE(testing_support::Eventually([&] { return CancelIoEx(client, nullptr) == TRUE; }));
         }, FALSE, ERROR_OPERATION_ABORTED},
        {"a wait on a handle closed", false, [](HANDLE client) { EXPECT_TRUE(CloseHandle(client)); },
         FALSE, ERROR_OPERATION_ABORTED},
        {"a wait whose host the process lets go of", false, [](HANDLE) { platform::client::DisconnectHost(); },
         TRUE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE server = KeyPipeServer(name.c_str(), PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        HANDLE client = OpenForReading(name.c_str());
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(CancelIoEx(client, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "nothing waits yet";
        // The kernel's thread id, by which the thread's activity is looked up; 0 means that the
        // waiter has not started.
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        // Neither TRUE nor FALSE, so a result that was never stored matches no case.
        BOOL result = 2;
        DWORD error = 0;
        std::thread waiter([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            char byte;
            DWORD got = 0;
            result = c.read ? ReadFile(client, &byte, 1, &got, nullptr) : platform::WaitForPipeData(client, INFINITE);
            // The last error belongs to the calling thread, so it must be fetched here; the test's
            // own thread could not see it after the join.
            error = result ? 0 : GetLastError();
            done = true;
        });
        // 'S' is Linux's state letter for an interruptible sleep. The id is tested first, so that
        // no activity is looked up for thread 0.
        ASSERT_TRUE(testing_support::Eventually(
            [&] { return tid != 0 && testing_support::ActivityOf(tid).state == 'S'; }));
        // Measured for the first case only. A wait that polled in short slices would wake again
        // and again and break the limits, even though it looks asleep at any single glance.
        if (&c == &cases[0]) {
            const testing_support::ThreadActivity waiting = testing_support::ActivityOver(tid);
            EXPECT_LE(waiting.wakes, 2u) << "the waiting thread slept";
            EXPECT_LE(waiting.cpuTicks, 5u);
        }
        // Makes sure the call is still blocked before it is ended, so that its result comes from
        // `end` and not from an early return.
        EXPECT_FALSE(done);
        c.end(client);
        // The join also makes `result` and `error`, which are not atomic, readable from this
        // thread.
        waiter.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
        CloseHandle(client);
        CloseHandle(server);
    }
}

// An access list of Unix user entries, or of the world, for a pipe.
class PipeAttributes {
public:
    // Each user becomes the SID S-1-22-1-<uid>, so 4711 gives S-1-22-1-4711, and the world is
    // S-1-1-0. Every entry allows reading only. Repeated ids are added as they come, which lets a
    // test build a list that names one user twice.
    explicit PipeAttributes(const std::vector<std::uint32_t>& users, bool world = false) {
        static constexpr SID_IDENTIFIER_AUTHORITY kUnix = {{0, 0, 0, 0, 0, 22}};
        InitializeAcl(reinterpret_cast<ACL*>(acl_), sizeof acl_, ACL_REVISION);
        for (std::uint32_t uid : users) {
            PSID sid = nullptr;
            AllocateAndInitializeSid(&kUnix, 2, 1, uid, 0, 0, 0, 0, 0, 0, &sid);
            AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, GENERIC_READ, sid);
            // The list holds its own copy of the SID, so this one can be released as soon as the
            // entry is added.
            FreeSid(sid);
        }
        if (world) {
            PSID sid = nullptr;
            AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &sid);
            AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, GENERIC_READ, sid);
            FreeSid(sid);
        }
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
        // Sets a list that is present even when it has no entries: an empty list admits nobody,
        // while a missing one would put no limit on access. The descriptor keeps a pointer to
        // acl_, not a copy.
        SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_), FALSE);
    }
    // The result points into this object, which must outlive every use of it. A copied object
    // would still refer to the buffers of the one it was copied from.
    SECURITY_ATTRIBUTES* Get() { return &attributes_; }

private:
    // An ACL needs DWORD alignment, which a plain byte array does not promise. With 8 bytes of
    // header and 24 for each user entry, 256 bytes hold ten users, well above the two used here.
    alignas(4) BYTE acl_[256] = {};
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
};

TEST_F(NamedPipeTest, AListOfOneUserAdmitsThatUser) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> users;
        bool world;
        bool admits;
    };
    // What counts is the set of users, not the number of entries: 4711 listed twice is still one
    // user. A second user, the world beside the user, or an empty list leaves no single user to
    // name.
    const Case cases[] = {
        {"one user", {4711}, false, true},
        {"one user twice", {4711, 4711}, false, true},
        {"two users", {4711, 4712}, false, false},
        {"a user and the world", {4711}, true, false},
        {"the world", {}, true, false},
        {"nobody", {}, false, false},
    };
    for (const Case& c : cases) {
        PipeAttributes attributes(c.users, c.world);
        std::uint32_t uid = 0;
        EXPECT_EQ(platform::client::AdmittedUserOf(attributes.Get(), uid), c.admits) << c.what;
        if (c.admits) {
            EXPECT_EQ(uid, 4711u) << c.what;
        }
    }
    std::uint32_t uid = 0;
    // Without any attributes there is no list, and so no single admitted user.
    EXPECT_FALSE(platform::client::AdmittedUserOf(nullptr, uid));
    // Its creator serves and reads it as ever.
    const std::string name = platform::UserPipeName(static_cast<std::uint32_t>(::geteuid()), "admitting");
    // Must stay alive for both creations below, as they are given pointers into it.
    PipeAttributes one({4711});
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT, 2, 100, 100, 10,
                                     one.Get());
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // A further instance under the same name and list must be accepted, since the limit of 2
    // leaves room for it.
    HANDLE second = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT, 2, 100, 100, 10,
                                     one.Get());
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    // The list names 4711 alone, yet the user who created the pipe must still be able to open it
    // for reading.
    HANDLE client = OpenForReading(name.c_str());
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    CloseHandle(client);
    CloseHandle(second);
    CloseHandle(server);
}

}  // namespace
