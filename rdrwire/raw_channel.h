// The raw USB channel of the reader driver as its user-mode peers see it: the guard that begins every
// raw buffer, the frame the reader interface library writes, the device-information block, the
// control codes, the open kinds and the names under which a reader device is reached. Shared by the
// driver and the reader interface library.
#pragma once

#include <cstdint>

namespace rdrwire {

// Device type of the driver's control codes and devices.
inline constexpr std::uint32_t kDeviceType = 0x8072;

// Every buffer of a raw read, a raw write and IOCTL_CCID_INT begins with these four bytes.
inline constexpr std::uint8_t RawChannelGuard[4] = {0x4B, 0x56, 0x52, 0x57};
inline constexpr std::uint32_t kGuardSize = 4;

// RawChannelFrame: guard, 0x00, block length (low byte first), the block. A write carries the guard
// and at most 64 bytes of the frame from offset 4 on.
inline constexpr std::uint32_t kFrameHeaderSize = 7;
inline constexpr std::uint32_t kWritePieceMax = 64;

// Control codes on the raw handle.
inline constexpr std::uint32_t IOCTL_CCID_INT = 0x80722216;
inline constexpr std::uint32_t IOCTL_RAW_CLASS_REQUEST = 0x80722218;
inline constexpr std::uint32_t IOCTL_RAW_GET_DEVICE_INFO = 0x8072221C;
inline constexpr std::uint32_t IOCTL_RAW_GET_DRIVER_VERSION = 0x8072221E;
inline constexpr std::uint32_t kDriverVersion = 0x06010000;  // 6.1.0.0

// Limits of raw transfers.
inline constexpr std::uint32_t kReadMax = 0x10000;
inline constexpr std::uint32_t kWriteMax = 0x10004;
inline constexpr std::uint32_t kPacketSize = 64;
// Status of a read or write on a context that is busy with another one: an error (device busy),
// never a success code, so that no caller takes the empty answer for data.
inline constexpr std::int32_t kStatusContextBusy = static_cast<std::int32_t>(0x80000011u);
// Status of a non-raw open while no raw handle is open, and of a first client open without a service.
inline constexpr std::int32_t kStatusNoRawChannel = static_cast<std::int32_t>(0x80000013u);

// RawDeviceInfoBlock: 16 header words (low byte first), then the present texts.
namespace info {
inline constexpr std::uint32_t kTotalSize = 0;
inline constexpr std::uint32_t kBcdUsb = 2;
inline constexpr std::uint32_t kDeviceClass = 4;
inline constexpr std::uint32_t kDeviceSubClass = 6;
inline constexpr std::uint32_t kDeviceProtocol = 8;
inline constexpr std::uint32_t kMaxPacketSize0 = 10;
inline constexpr std::uint32_t kVendor = 12;
inline constexpr std::uint32_t kProduct = 14;
inline constexpr std::uint32_t kBcdDevice = 16;
inline constexpr std::uint32_t kNumConfigurations = 18;
inline constexpr std::uint32_t kManufacturerLength = 20;
inline constexpr std::uint32_t kManufacturerOffset = 22;
inline constexpr std::uint32_t kProductLength = 24;
inline constexpr std::uint32_t kProductOffset = 26;
inline constexpr std::uint32_t kSerialLength = 28;
inline constexpr std::uint32_t kSerialOffset = 30;
inline constexpr std::uint32_t kHeaderSize = 32;
}  // namespace info

// The reader whose product id reads continuously (unless its product text holds "(a)").
inline constexpr std::uint16_t kContinuousProductId = 0x0100;

// OpenKind: what the file name after the device name makes of an open.
enum class OpenKind : std::uint32_t {
    SmartCardClient = 0,
    ServiceChannel = 1,
    PresenceProbe = 2,
    RawChannel = 3
};
inline constexpr const char16_t* kRawFileName = u"\\vrnx_usb";
inline constexpr const char16_t* kProbeFileName = u"\\devplug";
inline constexpr const char16_t* kServicePrefix = u"\\cardsvc";

// The service bridge: smart-card control codes, the bridge's own codes on the service channel, the
// kinds of ServiceBridgeRequest, and the service's fetch buffer.
inline constexpr std::uint32_t IOCTL_SMARTCARD_IS_PRESENT = 0x310028;
inline constexpr std::uint32_t IOCTL_SMARTCARD_IS_ABSENT = 0x31002C;
inline constexpr std::uint32_t IOCTL_SMARTCARD_SET_PROTOCOL_OLD = 0x3100DC;
inline constexpr std::uint32_t IOCTL_SMARTCARD_SET_PROTOCOL_NEW = 0x31314C;
inline constexpr std::uint32_t IOCTL_SCBRIDGE_GET_REQUEST = 0x310190;
inline constexpr std::uint32_t IOCTL_SCBRIDGE_PUT_ANSWER = 0x310194;
inline constexpr std::uint32_t IOCTL_SCBRIDGE_INIT_IFD = 0x310198;
// The service's answer to the request it fetched (none when its input is empty) and, in the same call,
// the fetch of the next request: the call waits in the driver until a request comes (or its bound, an
// empty fetch's STATUS_NO_MORE_ENTRIES), so the request itself wakes the service.
inline constexpr std::uint32_t IOCTL_SCBRIDGE_ANSWER_FETCH = 0x31019C;
inline constexpr std::uint8_t kBridgeFirstClient = 10;
inline constexpr std::uint8_t kBridgeLastClient = 11;
inline constexpr std::uint8_t kBridgeForward = 0x55;
inline constexpr std::uint32_t kServiceFetchSize = 8196;

// The reader device interface class.
inline constexpr const char* kReaderInterfaceClass = "{4F63F81B-30EB-4A95-B166-AE4FD11A67EE}";
// Instance numbers: 0 to 31; links end in instance + 1 (reader) and instance + 52 (service).
inline constexpr std::uint32_t kInstanceCount = 32;
inline constexpr std::uint32_t kNoInstance = 1024;
inline constexpr std::uint32_t kServicePortBase = 52;

}  // namespace rdrwire
