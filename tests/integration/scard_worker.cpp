// The second process of the smart-card tests: holds a card (shared or exclusive, in a transaction or
// not) until told to let go, guesses another process's handles, or plays an unprivileged user.
//   scard_worker [--as-uid N] hold <reader> shared|exclusive plain|transaction
//   scard_worker guess <context> <card>
//   scard_worker unprivileged <reader>   (refused the reader database, served by the reader)
//   scard_worker orphan-channel <reader> (closes its connections to the host, keeps its smart-card
//                                         channel, and tries to hold the reader exclusively over it)
//   scard_worker forked-holder <reader> <pid file> (holds the reader exclusively and ends, leaving a
//                                         child that keeps every descriptor; the child's pid in the file)
//   scard_worker idle-holder <reader> <folder> (begins a transaction, transmits, writes "ready" in the
//                                         folder and makes no call until "go" is there: then its
//                                         transaction has ended and the card was reset)
//   scard_worker lines-before-hello <seconds> (a request before the hello on one connection after
//                                         another: a line of this user's in the host's log for each)
//   scard_worker busy-holder <reader> <folder> (begins a transaction, writes "ready", transmits every
//                                         4 s three times, makes a call that lasts 6 s and transmits
//                                         again, all in its transaction; writes "ending" and ends it)
// Exit codes: 0 as expected, 2 could not set up, 3 the card was gone when it was used again,
// 4 anything else unexpected.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/syshost_protocol.h"
#include "platform/client/host/unix_message.h"
#include "platform/client/objects/synch.h"
#include "platform/scard/winscard.h"
#include "testing/kvscard_codes.h"
#include "testing/scard_fixture.h"

namespace {

constexpr const char* kReady = "Global\\scard_worker_ready";
constexpr const char* kGo = "Global\\scard_worker_go";

int Hold(const std::string& reader, bool exclusive, bool transaction) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kReady);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, kGo);
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (ready == nullptr || go == nullptr ||
        SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        SCardConnectA(context, reader.c_str(), exclusive ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED,
                      SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS ||
        (transaction && SCardBeginTransaction(card) != SCARD_S_SUCCESS) || testing_support::TestTransmit(card) != SCARD_S_SUCCESS)
        return 2;
    SetEvent(ready);
    // Bounded: a test that never says go (or kills this process) still ends.
    if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 4;
    LONG rc = testing_support::TestTransmit(card);
    if (rc == SCARD_W_REMOVED_CARD) return 3;
    if (rc != SCARD_S_SUCCESS) return 4;
    if (transaction && SCardEndTransaction(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) return 4;
    if (SCardDisconnect(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) return 4;
    return SCardReleaseContext(context) == SCARD_S_SUCCESS ? 0 : 4;
}

// A card of its own in a transaction, and its first exchange in it; 0 when anything failed.
SCARDHANDLE ConnectInTransaction(const std::string& reader, SCARDCONTEXT& context) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS ||
        SCardBeginTransaction(card) != SCARD_S_SUCCESS || testing_support::TestTransmit(card) != SCARD_S_SUCCESS)
        return 0;
    return card;
}

bool Expect(const char* what, LONG rc, LONG expected) {
    if (rc == expected) return true;
    std::fprintf(stderr, "scard_worker: %s answered 0x%08X, not 0x%08X\n", what, static_cast<unsigned>(rc),
                 static_cast<unsigned>(expected));
    return false;
}

int IdleHolder(const std::string& reader, const std::filesystem::path& folder) {
    SCARDCONTEXT context = 0;
    const SCARDHANDLE card = ConnectInTransaction(reader, context);
    if (card == 0) return 2;
    std::ofstream(folder / "ready").close();
    // Bounded: a test that never says go (or kills this process) still ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(folder / "go")) {
        if (std::chrono::steady_clock::now() > deadline) return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The card was reset under the handle: every call says so until it reconnects, and the
    // transaction is gone.
    DWORD protocol = 0;
    bool ok = Expect("the transmit after the end", testing_support::TestTransmit(card), SCARD_W_RESET_CARD);
    ok = Expect("the end of the ended transaction", SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_W_RESET_CARD) && ok;
    ok = Expect("the reconnect", SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
                SCARD_S_SUCCESS) && ok;
    ok = Expect("the end after the reconnect", SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED) && ok;
    ok = Expect("the transmit after the reconnect", testing_support::TestTransmit(card), SCARD_S_SUCCESS) && ok;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return ok ? 0 : 4;
}

int BusyHolder(const std::string& reader, const std::filesystem::path& folder) {
    SCARDCONTEXT context = 0;
    const SCARDHANDLE card = ConnectInTransaction(reader, context);
    if (card == 0) return 2;
    std::ofstream(folder / "ready").close();
    bool ok = true;
    for (int round = 0; round < 3 && ok; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        ok = Expect("a transmit 4 s after the last one", testing_support::TestTransmit(card), SCARD_S_SUCCESS);
    }
    const DWORD lasting = 6000;
    DWORD length = 0;
    ok = ok && Expect("the call that lasts",
                      SCardControl(card, IOCTL_KVSCARD_TAKE_TIME, &lasting, sizeof lasting, nullptr, 0, &length),
                      SCARD_S_SUCCESS);
    ok = ok && Expect("the transmit after it", testing_support::TestTransmit(card), SCARD_S_SUCCESS);
    std::ofstream(folder / "ending").close();
    ok = Expect("the end of the transaction", SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS) && ok;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return ok ? 0 : 4;
}

// Every use of another process's handles is refused as if they did not exist.
int Guess(SCARDCONTEXT context, SCARDHANDLE card) {
    SCARDHANDLE mine = 0;
    DWORD protocol = 0;
    bool refused = SCardIsValidContext(context) == SCARD_E_INVALID_HANDLE &&
                   SCardCancel(context) == SCARD_E_INVALID_HANDLE &&
                   SCardConnectA(context, "any", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &mine, &protocol) ==
                       SCARD_E_INVALID_HANDLE &&
                   testing_support::TestTransmit(card) == SCARD_E_INVALID_HANDLE && SCardBeginTransaction(card) == SCARD_E_INVALID_HANDLE &&
                   SCardDisconnect(card, SCARD_UNPOWER_CARD) == SCARD_E_INVALID_HANDLE &&
                   SCardReleaseContext(context) == SCARD_E_INVALID_HANDLE;
    return refused ? 0 : 4;
}

int Unprivileged(const std::string& reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return 2;
    char names[256];
    DWORD length = sizeof names;
    if (SCardListReadersA(context, nullptr, names, &length) != SCARD_S_SUCCESS || reader != names) return 4;
    const LONG denied = static_cast<LONG>(ERROR_ACCESS_DENIED);
    bool refused = SCardIntroduceReaderA(context, "Mine", reader.c_str()) == denied &&
                   SCardAddReaderToGroupA(context, reader.c_str(), "Mine") == denied &&
                   SCardRemoveReaderFromGroupA(context, reader.c_str(), "SCard$DefaultReaders") == denied &&
                   SCardIntroduceReaderGroupA(context, "Mine") == denied &&
                   SCardForgetReaderGroupA(context, "Mine") == denied &&
                   SCardForgetReaderA(context, reader.c_str()) == denied;
    // The readers themselves serve every user.
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool served = SCardConnectA(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
                      SCARD_S_SUCCESS &&
                  testing_support::TestTransmit(card) == SCARD_S_SUCCESS &&
                  SCardDisconnect(card, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS;
    SCardReleaseContext(context);
    return refused && served ? 0 : 4;
}

// Ends every connection of this process to its root's host (its main connection among them), leaving
// the smart-card channel (a socket pair) as it is. Shut down rather than closed, so that no number the
// library still holds is taken by another descriptor.
void EndHostConnections() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) continue;
        std::string path(peer.sun_path);
        if (path.size() >= 12 && path.compare(path.size() - 12, 12, "syshost.sock") == 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

int OrphanChannel(const std::string& reader) {
    SCARDCONTEXT first = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &first) != SCARD_S_SUCCESS) return 2;
    EndHostConnections();
    // The host has taken the process as gone once its context is.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SCardIsValidContext(first) == SCARD_S_SUCCESS) {
        if (std::chrono::steady_clock::now() > deadline) return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever it makes now, the reader must not stay held once the process has ended.
    SCARDCONTEXT second = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &second) == SCARD_S_SUCCESS)
        SCardConnectA(second, reader.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card, &protocol);
    return 0;
}

int ForkedHolder(const std::string& reader, const std::string& pidFile) {
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        SCardConnectA(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS)
        return 2;
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        // Holds the inherited descriptors until the test kills it (bounded all the same).
        ::sleep(30);
        ::_exit(0);
    }
    std::ofstream(pidFile) << child;
    return 0;
}

// For `seconds`, connects to the root's host and sends a request before the hello, again and again:
// each costs the host a line of this user's (the connection is dropped). 0 at the end.
int LinesBeforeHello(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        platform::UniqueFd fd = syshost::ConnectOrStart(platform::RootFolder());
        if (!fd) return 4;
        timeval limit{20, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        syshost::MessageWriter info(syshost::Request::Info);
        syshost::ReceivedMessage answer;
        if (!syshost::SendMessage(fd.Get(), info.Bytes()) ||
            syshost::ReceiveMessage(fd.Get(), answer) != syshost::ReceiveResult::Closed)
            return 4;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--as-uid") == 0) {
        uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (::setgid(uid) != 0 && ::setgid(65534) != 0) return 2;
        if (::setuid(uid) != 0) return 2;
        first = 3;
    }
    if (argc - first < 1) return 2;
    std::string command = argv[first];
    if (command == "hold" && argc - first == 4)
        return Hold(argv[first + 1], std::strcmp(argv[first + 2], "exclusive") == 0,
                    std::strcmp(argv[first + 3], "transaction") == 0);
    if (command == "guess" && argc - first == 3)
        return Guess(std::strtoull(argv[first + 1], nullptr, 10), std::strtoull(argv[first + 2], nullptr, 10));
    if (command == "unprivileged" && argc - first == 2) return Unprivileged(argv[first + 1]);
    if (command == "orphan-channel" && argc - first == 2) return OrphanChannel(argv[first + 1]);
    if (command == "forked-holder" && argc - first == 3) return ForkedHolder(argv[first + 1], argv[first + 2]);
    if (command == "idle-holder" && argc - first == 3) return IdleHolder(argv[first + 1], argv[first + 2]);
    if (command == "busy-holder" && argc - first == 3) return BusyHolder(argv[first + 1], argv[first + 2]);
    if (command == "lines-before-hello" && argc - first == 2) return LinesBeforeHello(std::atoi(argv[first + 1]));
    return 2;
}
