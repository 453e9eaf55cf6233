// The messages of a device channel: the socket pair a process hands to its system host for device
// I/O (one per thread for calls, one per process for the completions of overlapped calls). Fixed
// headers in host byte order, the data right behind them. The wire format only.
#pragma once

#include <cstdint>

namespace syshost {

// Largest data block of one direction of a request (input, or the output buffer).
inline constexpr std::uint32_t kMaxDeviceData = 128 * 1024;

enum class DeviceOp : std::uint32_t {
    Open = 1,     // data: the name after "\\.\" (no terminator); code: desired access
    Read = 2,     // data: the buffer's contents when the device does direct I/O
    Write = 3,    // data: the bytes to write
    Control = 4,  // data: the input, then the output buffer's contents for direct and neither methods
    Cancel = 5,   // the thread's requests on the handle (cookie 0), or the one of `target`
    Close = 6,
};

inline constexpr std::uint32_t kDeviceOverlapped = 0x1;   // answer STATUS_PENDING now, complete later
inline constexpr std::uint32_t kDeviceCancelAll = 0x2;    // Cancel: every request of the process on the handle
inline constexpr std::uint32_t kDeviceWithOutput = 0x4;   // the output buffer's contents follow the input
// An overlapped call whose event the host sets itself at completion, after delivering the completion
// on the process's second completion channel; `reserved` names the event's slot (table << 16 | slot).
inline constexpr std::uint32_t kDeviceSetsEvent = 0x8;
// With both flags above: nothing is answered on the call channel, not even that the call pends; what
// would have been answered at once (the outcome, a refusal) comes as its completion, its event set.
// For calls that nearly always pend: their caller does not wait for the word that they do.
inline constexpr std::uint32_t kDeviceAnswerAsCompletion = 0x10;

struct DeviceRequestHeader {
    std::uint32_t op = 0;
    std::uint32_t handle = 0;
    std::uint64_t cookie = 0;  // the caller's id of the request; completions carry it
    std::uint32_t flags = 0;
    std::uint32_t thread = 0;  // the calling thread (CancelIo cancels its requests)
    std::uint32_t code = 0;    // control code; Open: desired access
    std::uint32_t inLength = 0;
    std::uint32_t outLength = 0;
    std::uint32_t reserved = 0;  // kDeviceSetsEvent: the event's slot
    std::uint64_t offset = 0;  // Read, Write: byte offset; Cancel: the cookie to cancel
};
static_assert(sizeof(DeviceRequestHeader) == 48);

// Device flags an Open answer carries in `information`.
inline constexpr std::uint64_t kDeviceDirectIo = 0x1;

struct DeviceReplyHeader {
    std::uint64_t cookie = 0;
    std::int32_t status = 0;  // NTSTATUS; STATUS_PENDING: an overlapped request the driver holds
    std::uint32_t dataLength = 0;
    std::uint64_t information = 0;
};
static_assert(sizeof(DeviceReplyHeader) == 24);

// What a channel is for, named in the OpenDeviceChannel request. Completions come with two sockets:
// the first for completions the process signals itself, the second for those whose event the host sets.
enum class DeviceChannelKind : std::uint32_t { Calls = 0, Completions = 1 };

}  // namespace syshost
