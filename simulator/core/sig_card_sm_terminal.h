// The terminal's end of the signature card's secure messaging, for the tests of programs that pass
// secured commands through to the card: wraps plain commands and unwraps the card's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "simulator/core/bytes.h"

namespace sim {

class SigCardSmTerminal {
public:
    // A session from the card's challenge (the 8 bytes GET CHALLENGE gave).
    explicit SigCardSmTerminal(const Bytes& challenge);

    // The secured form (class `cla`, 0C or 08) of the plain command `header` (CLA INS P1 P2 as hex)
    // with `data` and `le`; the counter steps.
    Bytes Wrap(std::uint8_t cla, const std::string& header, const Bytes& data = {},
               std::optional<std::uint8_t> le = std::nullopt);
    // The plain answer (data and status) inside a secured one; empty when its MAC or form is wrong.
    // The counter steps.
    Bytes Unwrap(const Bytes& answer);

private:
    void Step();

    Bytes enc_, mac_;
    Bytes counter_ = Bytes(16, 0);
};

}  // namespace sim
