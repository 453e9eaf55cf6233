// The host refuses what a peer must not do, and keeps serving the others: requests before the hello,
// cut-short or unknown requests, handles and views it never had, a stop by another user.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "platform/base/error.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/syshost_protocol.h"
#include "platform/client/host/unix_message.h"
#include "platform/client/objects/synch.h"
#include "testing/temp_root.h"

namespace {

using HostRequestsTest = testing_support::TempRootTest;

// Speaks the protocol on a socket of its own, past CallHost and its shared connection, so a test
// can send requests in an order the client code never would.
class RawPeer {
public:
    explicit RawPeer(const std::filesystem::path& root)
        : fd_(syshost::ConnectSeqpacket(syshost::SocketPath(root))) {}
    bool Hello(syshost::Role role = syshost::Role::Main) {
        syshost::MessageWriter hello(syshost::Request::Hello);
        // The same three fields in the same order as ConnectWithHello sends: protocol version,
        // session id (here 1) and role.
        hello.PutU32(syshost::kProtocolVersion).PutU32(1).PutU32(static_cast<std::uint32_t>(role));
        return Call(hello) == 0;
    }
    // The reply's error, or ~0 when the host closed the connection.
    std::uint32_t Call(const syshost::MessageWriter& request) {
        // A failed send counts like a failed receive: the host may have closed the connection
        // before the request went out.
        if (!syshost::SendMessage(fd_.Get(), request.Bytes())) return ~0u;
        syshost::ReceivedMessage reply;
        if (syshost::ReceiveMessage(fd_.Get(), reply) != syshost::ReceiveResult::Ok) return ~0u;
        syshost::MessageReader in(reply.bytes.data(), reply.bytes.size());
        return in.GetU32();
    }
    bool Valid() const { return fd_.Valid(); }

private:
    platform::UniqueFd fd_;
};

TEST_F(HostRequestsTest, MisbehavingPeersAreRefusedAndTheHostServesOn) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "kept");  // starts the host
    ASSERT_NE(event, nullptr);

    RawPeer early(root());
    ASSERT_TRUE(early.Valid());
    // Expects ~0, not an error code: the host drops a peer that skips the hello, so the next steps
    // need a new connection.
    EXPECT_EQ(early.Call(syshost::MessageWriter(syshost::Request::Stats)), ~0u)
        << "no request before the hello";

    RawPeer peer(root());
    ASSERT_TRUE(peer.Hello());
    EXPECT_FALSE(peer.Hello()) << "one hello per connection";

    struct Case {
        const char* what;
        syshost::MessageWriter request;
        std::uint32_t error;
    };
    syshost::MessageWriter cut(syshost::Request::CreateEvent);
    // Only the first field; longName below shows the whole request, five numbers and a name.
    cut.PutU32(4);
    syshost::MessageWriter unknown(static_cast<syshost::Request>(0x7777));
    syshost::MessageWriter notMine(syshost::Request::CloseHandle);
    // The handle was given to the test's main connection; this peer asks on another one, where
    // that number stands for nothing.
    notMine.PutU32(HandleToULong(event));
    syshost::MessageWriter noView(syshost::Request::UnmapView);
    noView.PutU64(1);
    syshost::MessageWriter longName(syshost::Request::CreateEvent);
    longName.PutU32(8).PutU32(1).PutU32(0).PutU32(0).PutU32(0).PutString(std::string(300, 'n'));
    syshost::MessageWriter badScope(syshost::Request::CreateMutex);
    badScope.PutU32(12).PutU32(0).PutU32(9).PutU32(0).PutString("m");
    syshost::MessageWriter foreignOwner(syshost::Request::CreateMutex);
    // The second field is the owner word: 0x3FFFC001 >> 14 gives process index 0xFFFF and the low
    // 14 bits thread index 1, an owner that is not this peer.
    foreignOwner.PutU32(16).PutU32(0x3FFFC001).PutU32(0).PutU32(0).PutString("m");
    Case cases[] = {
        {"a request cut short", cut, ERROR_INVALID_PARAMETER},
        {"an unknown request", unknown, ERROR_NOT_SUPPORTED},
        {"another process's handle", notMine, ERROR_INVALID_HANDLE},
        {"a view never mapped", noView, ERROR_INVALID_ADDRESS},
        {"a name too long", longName, ERROR_FILENAME_EXCED_RANGE},
        {"an unknown access scope", badScope, ERROR_INVALID_PARAMETER},
        {"a mutex owned by another process", foreignOwner, ERROR_INVALID_PARAMETER},
    };
    // All cases share one connection, so each refusal must also leave it open: after a close, the
    // next Call would return ~0 instead of its expected error.
    for (const Case& c : cases) EXPECT_EQ(peer.Call(c.request), c.error) << c.what;

    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the host still serves";
    // The wait above can be settled on the shared slot alone; opening by name needs an answer from
    // the host, which owns the names.
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "kept");
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    CloseHandle(event);
}

// One message object received into again and again gets each record exactly: a short one after a
// long one carries nothing of it, and a record beyond the largest is refused.
TEST(UnixMessageTest, RecordsOfEverySizeArriveExactly) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    platform::UniqueFd a(pair[0]), b(pair[1]);
    // A record must fit the send buffer whole or the send fails, and the last step sends one byte
    // more than the largest message.
    int room = 4 * static_cast<int>(syshost::kMaxMessageBytes);
    ::setsockopt(a.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    syshost::ReceivedMessage message;
    for (std::size_t size : {syshost::kMaxMessageBytes, std::size_t{1}, std::size_t{300},
                             syshost::kMaxMessageBytes - 1, std::size_t{2}}) {
        std::vector<std::uint8_t> sent(size);
        // The size is part of the pattern, so stale bytes show: byte 0 is 1 for size 1, but 44 for
        // size 300 (300 mod 256).
        for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + size);
        ASSERT_TRUE(syshost::SendMessage(a.Get(), sent)) << size;
        ASSERT_EQ(syshost::ReceiveMessage(b.Get(), message), syshost::ReceiveResult::Ok) << size;
        EXPECT_EQ(message.bytes, sent) << size;
    }
    // The send succeeds; it is the receiver that must report the oversized record as an error
    // rather than hand over a truncated one.
    ASSERT_TRUE(syshost::SendMessage(a.Get(), std::vector<std::uint8_t>(syshost::kMaxMessageBytes + 1)));
    EXPECT_EQ(syshost::ReceiveMessage(b.Get(), message), syshost::ReceiveResult::Error);
}

}  // namespace
