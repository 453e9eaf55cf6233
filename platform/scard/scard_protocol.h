// The messages between the smart-card library and the resource manager in the system host. Each
// thread of a process has a channel of its own (a socket pair handed to the host with the
// OpenScardChannel request, served there by a thread of its own): a call is one request message and
// one answer. A request is the op and its fields (syshost::MessageWriter layout); an answer is the
// smart-card result, a zero word, then the op's fields. The wire format only.
#pragma once

#include <cstdint>

namespace scard {

// Largest block one message carries (a command, an answer, a control block, an attribute).
inline constexpr std::uint32_t kMaxScardData = 66 * 1024;
// Largest message on a channel.
inline constexpr std::uint32_t kMaxScardMessage = kMaxScardData + 16 * 1024;
// Readers one GetStatusChange call may watch.
inline constexpr std::uint32_t kMaxWatchedReaders = 256;

enum class ScardOp : std::uint32_t {
    EstablishContext = 1,   // u32 scope -> u64 context
    ReleaseContext = 2,     // u64 context
    IsValidContext = 3,     // u64 context
    ListReaders = 4,        // u64 context, string groups (multi-string bytes, empty: all) -> string names
    ListReaderGroups = 5,   // u64 context -> string names
    IntroduceReader = 6,    // u64 context, string reader, string device
    ForgetReader = 7,       // u64 context, string reader
    IntroduceGroup = 8,     // u64 context, string group
    ForgetGroup = 9,        // u64 context, string group
    AddToGroup = 10,        // u64 context, string reader, string group
    RemoveFromGroup = 11,   // u64 context, string reader, string group
    Connect = 12,           // u64 context, string reader, u32 share, u32 protocols -> u64 card, u32 protocol
    Reconnect = 13,         // u64 card, u32 share, u32 protocols, u32 initialization -> u32 protocol
    Disconnect = 14,        // u64 card, u32 disposition
    BeginTransaction = 15,  // u64 card
    EndTransaction = 16,    // u64 card, u32 disposition
    Status = 17,            // u64 card -> string reader names, u32 state, u32 protocol, string atr
    Transmit = 18,          // u64 card, u32 protocol, u32 answer room, string command -> u32 protocol, string answer
    Control = 19,           // u64 card, u32 code, u32 output room, string input -> string output
    GetAttrib = 20,         // u64 card, u32 attribute -> string value
    SetAttrib = 21,         // u64 card, u32 attribute, string value
    GetStatusChange = 22,   // u64 context, u32 timeout, u32 n, n x (string reader, u32 current)
                            //   -> n x (u32 event state, string atr)
    Cancel = 23,            // u64 context
};

}  // namespace scard
