// The firmware store of the PIN-pad platform (TPX) readers: the platform library's update writes a
// new firmware file into it with vendor commands to the terminal, and the reader takes it only when
// the file's signature by the simulator's firmware authority holds (the check of the firmware
// loader). An accepted file makes the reader restart with the version it carries. Commands in,
// answers out; the restart itself (leaving the bus, coming back) is the transport's.
//
// A firmware file is a firmware image ("KVFW", version bytes, code) followed by the authority's
// 128-byte signature of that image. Commands (class FF, to the terminal):
//   FF B6 00 00 04 <length, 4 bytes low first>     open a transfer of a file of that length
//   FF B7 00 00 Lc <offset, 4 bytes low first> <data>  the next piece, in order
//   FF B8 00 00                                    check the file: 90 00 taken, 69 82 refused
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "simulator/core/bytes.h"

namespace sim {

class FirmwareStore {
public:
    using Logger = std::function<void(const std::string&)>;
    // The size of the authority's signature at the file's end.
    static constexpr std::size_t kSignatureSize = 128;

    explicit FirmwareStore(Logger log);

    // The answer (with its status word) to a store command (FF B6 to FF B8); nullopt for any other.
    std::optional<Bytes> Command(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data);
    // The firmware version of an accepted file, once; the reader restarts with it.
    std::optional<std::string> TakeRestart();
    bool RestartPending() const { return restart_.has_value(); }

private:
    void Drop();

    Logger log_;
    bool open_ = false;
    std::size_t length_ = 0;  // announced by the opening command
    Bytes file_;
    std::optional<std::string> restart_;
};

}  // namespace sim
