// Sending and receiving one SEQPACKET message with descriptors beside it, and connecting to a Unix
// socket by a path of any length. The transport under the host's protocol; it knows no request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/base/unique_fd.h"

namespace syshost {

struct ReceivedMessage {
    std::vector<std::uint8_t> bytes;
    std::vector<platform::UniqueFd> fds;
};

// Sends the bytes and the descriptors (which stay open here) as one record; false on any failure.
// MSG_NOSIGNAL: a gone peer is an error, never a SIGPIPE.
bool SendMessage(int socket, const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds = {},
                 bool dontWait = false);

enum class ReceiveResult { Ok, Closed, Again, Error };
// Receives one record; descriptors arrive close-on-exec.
ReceiveResult ReceiveMessage(int socket, ReceivedMessage& message, bool dontWait = false);

// A SEQPACKET socket connected to the socket file at `path`; errno tells why when it fails.
// Paths longer than a socket address holds are reached through the folder's descriptor.
// `connectTimeoutMs` (when not negative) bounds the wait of a connect to a listener whose queue is full.
platform::UniqueFd ConnectSeqpacket(const std::filesystem::path& path, int connectTimeoutMs = -1);
// A listening SEQPACKET socket bound at `path` (which must not exist).
platform::UniqueFd ListenSeqpacket(const std::filesystem::path& path);

}  // namespace syshost
