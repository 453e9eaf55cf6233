// The messages between a process and the system host of its root: request kinds, the byte layout of
// a message and the limits both sides hold to. One message is one SEQPACKET record; descriptors
// travel beside it. This is the wire format only, not the client API nor the daemon's logic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace syshost {

inline constexpr std::uint32_t kProtocolVersion = 1;
// Largest message either side sends or accepts.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// Most descriptors that travel with one message.
inline constexpr std::size_t kMaxMessageFds = 4;

// Request kinds. Each component of the host owns a range: 0x001 core, 0x100 object manager,
// 0x140 named pipes, 0x200 service control, 0x300 I/O manager, 0x400 smart-card resource manager,
// 0x500 registry.
enum class Request : std::uint32_t {
    Hello = 0x001,  // first message on a connection: version, session, role
    Stop = 0x002,   // the host ends (same user as the host, or root)
    Info = 0x003,   // the host's process id
    Stats = 0x004,  // counts of objects, named objects, processes and handles
    Processes = 0x005,  // the ids of the processes connected to this host (their main connections) that the
                        // caller may see: all for the host's user, root and privileged users, else its own

    CreateEvent = 0x100,
    OpenEvent = 0x101,
    CreateMutex = 0x102,
    OpenMutex = 0x103,
    CloseHandle = 0x104,
    CreateMapping = 0x105,
    OpenMapping = 0x106,
    MapView = 0x107,
    UnmapView = 0x108,
    ChangeSlot = 0x109,  // handle, SlotOp, owner word (mutexes): a state change the caller may not make itself
    ObjectCreator = 0x10A,  // handle; answer: the uid of the user whose process made the object

    CreatePipe = 0x140,
    OpenPipe = 0x141,
    ListenPipe = 0x142,
    DisconnectPipe = 0x143,
    WaitPipe = 0x144,
    PipeClient = 0x145,  // server handle; answer: the pid and uid of the client that opened the instance (0: none)

    OpenDeviceChannel = 0x300,  // one descriptor: a device channel of the process (device_protocol.h)
    KernelControl = 0x301,      // loading drivers and plug-ins, PnP and power actions, counts (privileged)

    RegistryWrite = 0x500,  // a registry write of a user who may not write the store's files

    OpenScardChannel = 0x600,  // one descriptor: a smart-card channel of the process (platform/scard/scard_protocol.h)
};

// What a KernelControl request asks (the first field after the kind).
enum class KernelControlOp : std::uint32_t {
    LoadPlugin = 1,      // string: library name
    LoadDriver = 2,      // string: service
    UnloadDriver = 3,    // string: service
    Pnp = 4,             // string: device instance, u32: request
    SystemPower = 5,     // u32: system power state
    Counts = 6,          // answer: the counts, then the detail text
    Interfaces = 7,      // string: class GUID; answer: u32 count, strings
    FailAllocation = 8,  // u32: n-th pool allocation fails, u32: n-th mapping fails
    DriverFile = 9,      // string: driver file name; answer: string, the file loaded for it
    EnumerateRoot = 10,  // answer: u32 root devices made
    RestartUsbHubs = 11, // answer: u32 devices restarted
};

// What a connection is for. A process has one main connection for its life: the host ties the
// process's handles and its mutex ownership to it. Helper connections carry a single blocking
// request; control connections come from tools that stop or inspect the host.
enum class Role : std::uint32_t { Main = 1, Helper = 2, Control = 3 };

// Who may open a named object besides its creator.
enum class AccessScope : std::uint32_t {
    Default = 0,      // the creator's user and root; pipes also give read access to everyone
    Everyone = 1,     // every user
    CreatorOnly = 2,  // the creator's user and nobody else
    // Pipes only: the creator's user, and one more user named after the pipe's name in the request
    // (a client the server admits by its account), who may open it but not serve it.
    CreatorAndUser = 3,
};

// A message under construction: little-endian numbers and length-prefixed strings.
class MessageWriter {
public:
    explicit MessageWriter(Request kind) {
        bytes_.reserve(kFirstRoom);
        PutU32(static_cast<std::uint32_t>(kind));
    }
    // A reply starts with its error (0 = success) and the "last error" a success may carry (183).
    MessageWriter(std::uint32_t error, std::uint32_t lastError) {
        bytes_.reserve(kFirstRoom);
        PutU32(error);
        PutU32(lastError);
    }
    MessageWriter& PutU32(std::uint32_t value);
    MessageWriter& PutU64(std::uint64_t value);
    MessageWriter& PutString(std::string_view text);
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    // Room for most messages at once: written a byte at a time, a small one grew through six
    // allocations.
    static constexpr std::size_t kFirstRoom = 64;
    std::vector<std::uint8_t> bytes_;
};

// Reads a received message; any read past the end marks the message bad and yields 0 or "".
class MessageReader {
public:
    MessageReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint32_t GetU32();
    std::uint64_t GetU64();
    std::string GetString();
    bool Ok() const { return ok_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace syshost
