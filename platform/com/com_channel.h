// One message on a channel between a COM client and server: sent whole, received into the
// thread's own room (a call's text may be far larger than the host's messages), with at most one
// descriptor beside it. The transport only; what the bytes mean is call_message.h's.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::com {

enum class ChannelResult { Ok, Closed, TooLong, Error };

// `data` and `size` stay valid until the thread's next receive. TooLong: the message was larger
// than kMaxComMessage and is gone.
ChannelResult ReceiveOnChannel(int fd, const std::uint8_t*& data, std::size_t& size, std::vector<UniqueFd>* fds);
bool SendOnChannel(int fd, const std::vector<std::uint8_t>& bytes, int passFd = -1);
// A connected pair of message sockets with room for the largest message.
bool MakeChannelPair(UniqueFd& mine, UniqueFd& theirs);

}  // namespace platform::com
