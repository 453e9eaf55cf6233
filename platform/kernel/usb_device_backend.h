// What a USB device behind the kernel's USB stack implements: a simulated reader (simulator/usb) or,
// later, a real device. The stack owns ports, pipes, URBs, cancellation and fault injection; the
// backend only answers transfers, asynchronously, from any thread. Not a driver interface: drivers
// speak URBs (platform/kernel/usb.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kernel::usb {

// The 8-byte setup packet of a control transfer on the default pipe.
struct SetupPacket {
    std::uint8_t requestType = 0;  // bit 7: device to host; bits 5-6: standard, class, vendor; bits 0-4: recipient
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;  // data stage length
};

// Standard requests the stack sends on its own.
inline constexpr std::uint8_t kGetStatus = 0x00;
inline constexpr std::uint8_t kClearFeature = 0x01;
inline constexpr std::uint8_t kSetFeature = 0x03;
inline constexpr std::uint8_t kGetDescriptor = 0x06;
inline constexpr std::uint8_t kSetConfiguration = 0x09;
inline constexpr std::uint8_t kSetInterface = 0x0B;

enum class TransferStatus : std::uint32_t {
    Success = 0,  // data moved; an IN transfer may be shorter than asked
    Stall = 1,    // the device answered STALL; a bulk or interrupt endpoint stays halted until cleared
    Error = 2,    // transaction error (no handshake, CRC, babble)
};

struct TransferResult {
    TransferStatus status = TransferStatus::Success;
    std::vector<std::uint8_t> data;  // IN: the bytes the device sent (at most the length asked)
    std::uint32_t length = 0;        // OUT: the bytes the device took
};

// Called once per transfer, from any thread, whenever the device has answered. A device that stays
// silent never calls it; the stack takes such a transfer back on abort, reset or unplug and then
// ignores a late call. Safe to call after the device was unplugged.
using TransferDone = std::function<void(TransferResult)>;

// Names one transfer to its device (unique on the port), so that the stack can take back that one
// transfer alone.
using TransferId = std::uint64_t;

class UsbDeviceBackend {
public:
    virtual ~UsbDeviceBackend() = default;

    // A control transfer on the default pipe: standard requests (GET_DESCRIPTOR of the device,
    // configuration and string descriptors, SET_CONFIGURATION, SET/CLEAR_FEATURE, GET_STATUS) as
    // well as class and vendor requests. Device-to-host: answer with up to setup.length bytes in
    // result.data. Host-to-device: `data` holds the setup.length bytes of the data stage.
    virtual void Control(TransferId id, const SetupPacket& setup, std::vector<std::uint8_t> data,
                         TransferDone done) = 0;

    // A bulk or interrupt transfer on the endpoint (bit 7 set: IN, up to `length` bytes; clear: OUT,
    // the bytes of `data`). Transfers of one endpoint are answered in the order they were given.
    virtual void Transfer(TransferId id, std::uint8_t endpoint, std::vector<std::uint8_t> data,
                          std::uint32_t length, TransferDone done) = 0;

    // The stack takes back this one transfer (its request was cancelled, or a control transfer timed
    // out). True: the device forgot it and will not answer it, so that what it would have sent goes to
    // the next transfer of the endpoint. False: the device holds no such transfer any more, its answer
    // is given or on its way (the stack then lets that answer end the transfer).
    virtual bool Cancel(TransferId id) = 0;

    // The stack took back every transfer in flight on the endpoint (abort pipe, reset pipe): the
    // device forgets them (their done calls would be ignored).
    virtual void Abort(std::uint8_t endpoint) = 0;

    // Port reset: every transfer was taken back; the device returns to its default, unconfigured state.
    virtual void ResetPort() = 0;

    // The device left its port (unplug): nothing more is asked of it.
    virtual void Unplugged() {}
};

// Faults the stack injects on a port, per kind of request, for the next `count` requests of that
// kind after `skip` of them have passed normally.
enum class RequestKind : std::uint32_t {
    Descriptor = 1,    // GET_DESCRIPTOR
    Configure = 2,     // select configuration (SET_CONFIGURATION)
    ClassVendor = 3,   // class and vendor requests
    Feature = 4,       // SET/CLEAR_FEATURE
    BulkIn = 5,
    BulkOut = 6,
    InterruptIn = 7,
    ResetPipe = 8,
    PortReset = 9,
};
enum class FaultAction : std::uint32_t {
    None = 0,
    Error = 1,    // the request fails with a transaction error
    Stall = 2,    // the request fails with a stall
    Silence = 3,  // the request is never answered (until aborted, reset or unplugged)
    Unplug = 4,   // the device is unplugged while the request is in flight
};
struct Fault {
    RequestKind kind = RequestKind::BulkIn;
    FaultAction action = FaultAction::None;
    std::uint32_t skip = 0;
    std::uint32_t count = 1;
};

}  // namespace kernel::usb
