// The messages of local COM: the system host's requests for class registration and activation
// (the 0x700 range of its request kinds), what the host hands a server for each new client, and
// the operations on a client's channels to a server. Wire format only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/client/host/syshost_protocol.h"

namespace platform::com {

// clsid text, flags; with the process's first registration one descriptor: its activation channel
// (a message socket it made), on which the host hands it clients -> cookie (u32)
inline constexpr syshost::Request ComRegisterClass = static_cast<syshost::Request>(0x700);
// cookie -> (nothing)
inline constexpr syshost::Request ComRevokeClass = static_cast<syshost::Request>(0x701);
// clsid text -> session id (u64), server process id (u32); one descriptor: the client's end of a
// connection of its own to the server. The error field is an HRESULT.
inline constexpr syshost::Request ComGetClassObject = static_cast<syshost::Request>(0x702);
// session id -> (nothing): the client has let go of its connection
inline constexpr syshost::Request ComSessionClosed = static_cast<syshost::Request>(0x703);

// On the activation channel, host to server, with the server's end of the connection beside it:
// session id (u64), client process id (u32), client user id (u32), clsid text (u32 length, bytes).
// Who calls is what the host knew of the client's connection, never what the client says.

// Requests on a client's channel to the server; each answer starts with an HRESULT (u32).
enum class ChannelOp : std::uint32_t {
    CreateInstance = 1,  // iid -> ipid (u64)
    QueryInterface = 2,  // ipid, iid -> ipid
    Release = 3,         // ipid -> (nothing)
    AddChannel = 4,      // one descriptor: another channel of the same client (a socket it made)
    Call = 5,            // ipid, vtable slot (u32), [in] and [in, out] parameters -> [out] and [in, out]
};

// Largest message on a channel either way: a control request's text of 64000 characters fits.
inline constexpr std::size_t kMaxComMessage = 192 * 1024;
inline constexpr int kComSocketBuffer = 256 * 1024;
// Most channels a client has on one connection to a server at once, and the bound of the wait for a
// class object to be registered after its server was started.
inline constexpr std::size_t kMaxChannelsPerSession = 64;
// Most channels all clients of one user have to one server process at once.
inline constexpr std::size_t kMaxChannelsPerUser = 256;
inline constexpr std::int64_t kDefaultActivationMs = 30000;

}  // namespace platform::com
