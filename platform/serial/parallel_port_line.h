// The parallel port as a device file of the root: a SEQPACKET socket that carries, one message
// each, what crosses the port: data bytes in any split both ways, the status lines (printer and
// reader power) from the port, the reset pulse and the clock-rate level to it. The port driver
// talks through ParallelPortLine; the simulated port serves the other end. Not the port map
// (ParallelPortDevicePath in serial_port.h) and not the reader's block protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::lpt {

inline constexpr std::uint8_t kData = 0x01;    // both ways: bytes
inline constexpr std::uint8_t kStatus = 0x02;  // port to driver: the status lines
inline constexpr std::uint8_t kReset = 0x03;   // driver to port: the reset pulse
inline constexpr std::uint8_t kClock = 0x04;   // driver to port: the clock-rate level
inline constexpr std::uint8_t kPrinterOn = 0x01, kReaderOn = 0x02;  // status line bits
inline constexpr std::uint8_t kClockLevels = 8;                     // 0 slowest to 7 fastest
inline constexpr std::size_t kMaxMessage = 512;

class ParallelPortLine {
public:
    enum class Got { kNothing, kMessage, kGone };

    ParallelPortLine() = default;
    ParallelPortLine(const ParallelPortLine&) = delete;
    ParallelPortLine& operator=(const ParallelPortLine&) = delete;

    // Connects to the port at `path`; only a port this process's user (or root) serves is used.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return static_cast<bool>(fd_); }
    // One message: the kind, then its bytes (at most kMaxMessage - 1). False when the port is gone.
    bool Send(std::uint8_t kind, std::span<const std::uint8_t> bytes = {});
    // Waits at most `waitMs` (-1: no bound) for the next message or a Wake; with `watchPort` false
    // for a Wake alone (what the port sends meanwhile stays on the line for the next Take or Wait).
    Got Wait(int waitMs, std::vector<std::uint8_t>& message, bool watchPort = true);
    // The next message the port has sent already, without waiting (kNothing when none is there).
    Got Take(std::vector<std::uint8_t>& message);
    // Ends a Wait that runs on another thread.
    void Wake();

private:
    UniqueFd fd_, wake_;
};

}  // namespace platform::lpt
