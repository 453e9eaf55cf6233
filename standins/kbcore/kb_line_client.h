// The keyboard reader's line as its own libraries reach it: a connection to "<root>/dev/KBRDR"
// that is used only when the listener is the root's owner (or root), one exchange at a time, each
// waiting at most its bound, and the card watch. Not the CT-API: kbcore maps these results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/unique_fd.h"
#include "simulator/lines/keyboard_line_protocol.h"

namespace standin {

using Bytes = std::vector<std::uint8_t>;

class KbLineClient {
public:
    enum class Result { kOk, kGone, kTimedOut, kBusy, kMalformed };

    // False when there is no line or its listener is somebody else's.
    bool Connect();
    bool Connected() const { return static_cast<bool>(fd_); }
    void Disconnect() { fd_.Reset(); }
    int Fd() const { return fd_.Get(); }

    // One command to `dad`; the answering unit and the answer (status word included).
    Result Exchange(std::uint8_t dad, std::span<const std::uint8_t> command, std::uint8_t& unit, Bytes& answer,
                    int boundMs);
    // Asks for the card watch; the first reply is the slot's state.
    bool Watch();
    // The next message of the reader, waiting at most `waitMs`; nullopt with `gone` set when the line
    // went (or sent something that is none of the reader's).
    std::optional<sim::kbline::Reply> Receive(int waitMs, bool& gone);

private:
    platform::UniqueFd fd_;
};

// How long an exchange may take: a dialogue (PIN entry, PIN change, INPUT, REQUEST ICC or EJECT with
// a waiting time) its time-out per entry plus a margin, every other command a few seconds.
int ExchangeBoundMs(std::span<const std::uint8_t> command);

}  // namespace standin
