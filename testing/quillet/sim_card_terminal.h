// A small card terminal for the signature API's tests with the simulator's signature card in process:
// KT command 14 hands each APDU to the card, command 1 reads the card's identification and card data as a
// terminal would, and commands 4 and 11 carry out the signature and the CSA password with the test's PIN
// and password. Not the terminal's emulator: no display, no PIN pad, no shared info block.
#pragma once

#include <memory>
#include <string>

#include "quillet/kt/kt_transport_layer.h"
#include "simulator/core/signature_card.h"

namespace quillet_testing {

struct SimCardTerminalState {
    explicit SimCardTerminalState(sim::SignatureCardOptions options = {}) : card(options) { card.PowerOn(); }

    sim::SignatureCard card;
    std::string pin = "123456";
    std::string csaPassword = "12345";
    int pinEntries = 0;
    int csaEntries = 0;
};

// Installs the terminal as the transport factory while it lives.
class SimCardTerminal {
public:
    explicit SimCardTerminal(sim::SignatureCardOptions options = {});
    ~SimCardTerminal();
    SimCardTerminal(const SimCardTerminal&) = delete;
    SimCardTerminal& operator=(const SimCardTerminal&) = delete;

    SimCardTerminalState* operator->() { return state_.get(); }

private:
    std::shared_ptr<SimCardTerminalState> state_;
};

}  // namespace quillet_testing
