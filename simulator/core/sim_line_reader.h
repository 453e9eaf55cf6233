// A simulated reader attached by a line other than USB (the keyboard, a parallel port), as the
// simulator's host holds it: the reader itself, where its line appears in the root, the line's
// own faults and power switches. The line's server lives as long as this object.
#pragma once

#include <string>

#include "simulator/core/sim_reader.h"

namespace sim {

class SimLineReader {
public:
    virtual ~SimLineReader() = default;
    virtual SimReader& Reader() = 0;
    // Where the line appears, for the list ("dev/KBRDR").
    virtual std::string Where() const = 0;
    // A fault of the line, else one of the reader's (ReaderFaults); false for an unknown one.
    virtual bool ScriptFault(const std::string& fault) = 0;
    // Switches a part ("reader", "printer") on or off; false when the line has no such switch.
    virtual bool SetPower(const std::string& part, bool on) {
        (void)part;
        (void)on;
        return false;
    }
    // The line's state for the list ("reader on printer off"); empty when it has none.
    virtual std::string State() const { return {}; }
};

}  // namespace sim
