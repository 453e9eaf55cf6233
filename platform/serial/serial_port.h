// Serial ports as the reader library uses them: "COMn" names a device file that this layer finds
// through the machine's port map, and CSerial is the published serial-port class over it (open,
// line set-up, break, purge, write, read). Not a terminal layer: raw bytes only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"

namespace platform {

// The port map: under this key of HKEY_LOCAL_MACHINE a REG_SZ value named "COMn" holds the device
// file of port n (an absolute path, or one relative to the root). Without a value the port is
// "<root>/dev/COMn", where the simulator puts its ports.
inline constexpr const char* kComPortMapKey = "SYSTEM\\Kavira\\SerialPorts";

// The device file of "COMn" or "\\.\COMn" (case does not matter); empty for any other name.
std::string ComPortDevicePath(std::string_view portName);
// The port number of such a name, 0 for any other.
int ComPortNumber(std::string_view portName);

// The one named port besides "COMn": one end of the virtual port pair that carries the service's
// control requests from remote-desktop clients ("\\.\cardsvc"), found by the port map the same way
// (a value "cardsvc", else "<root>/dev/cardsvc").
inline constexpr const char* kVirtualChannelPort = "cardsvc";
bool IsVirtualChannelPort(std::string_view portName);

// The parallel ports' map, the same way: a value "LPTn" names the device file of port n, else it is
// "<root>/dev/LPTn".
inline constexpr const char* kParallelPortMapKey = "SYSTEM\\Kavira\\ParallelPorts";
std::string ParallelPortDevicePath(std::string_view portName);

}  // namespace platform

class CSerial {
public:
    enum EBaudrate : DWORD { EBaud115200 = 115200 };
    enum EDataBits { EData8 = 8 };
    enum EParity { EParNone = 0 };
    enum EStopBits { EStop1 = 1 };
    // Event mask bits.
    static constexpr DWORD EEventCTS = 0x0008;
    static constexpr DWORD EEventSend = 0x0004;

    CSerial() = default;
    ~CSerial() { Close(); }
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    // Opens the port ("COMn" or "\\.\COMn"); never blocks. ERROR_FILE_NOT_FOUND for an unknown
    // port, ERROR_ACCESS_DENIED when another opener has it or its device file belongs to another
    // user (only the caller's own devices and root's count), ERROR_ALREADY_EXISTS when open.
    LONG Open(const char* port, DWORD inQueue = 0, DWORD outQueue = 0, bool overlapped = false);
    LONG Setup(EBaudrate baud = EBaud115200, EDataBits data = EData8, EParity parity = EParNone,
               EStopBits stop = EStop1);
    LONG SetupHandshaking_None();
    // Reads return at once with what has arrived.
    LONG SetupReadTimeouts_NonBlocking();
    LONG SetMask(DWORD events);
    // The break state for 100 ms.
    LONG Break();
    // Drops what waits in both directions.
    LONG Purge();
    // Writes all bytes (the call waits for the end, at most `waitMs`); `written` gets the count.
    LONG Write(const void* data, std::size_t size, DWORD* written = nullptr, DWORD waitMs = 2000);
    // Reads what has arrived, up to `size` bytes. With `waitMs` above 0 it waits that long for the
    // first byte when nothing is there yet. ERROR_SUCCESS with 0 bytes when nothing came.
    LONG Read(void* buffer, std::size_t size, DWORD* read, DWORD waitMs = 0);
    LONG Close();
    bool IsOpen() const { return fd_.Valid(); }

private:
    platform::UniqueFd fd_;
};
