// For the PC/SC transport's tests: the transport with a stand-in for the emulated terminal, which
// answers KT OPEN and CLOSE with success and refuses every other KT command; the reader and card
// commands the tests send go through SendCtCommand. Not the product's terminal.
#pragma once

#include "quillet/pcsc/kt_pcsc_transport.h"
#include "testing/quillet/scripted_kt.h"

namespace quillet_testing {

class PassThroughTransport : public C_KTPCSCTransport {
public:
    using C_KTPCSCTransport::C_KTPCSCTransport;
    ByteString TransmitKtCommand(const ByteString& ktCommand) override {
        const auto number = ktCommand.empty() ? 0 : static_cast<std::uint8_t>(ktCommand[0]);
        if (number != 254 && number != 255) throw C_ZkaSigException(zka_result::Unexpected());
        return KtAnswer({});
    }
};

// The PIN-pad command the tests leave waiting for keys: PERFORM VERIFICATION with the PIN in ASCII.
inline const ByteString kPinEntry = {'\x20', '\x18', '\x01', '\x00', '\x08', '\x52', '\x06',
                                     '\x01', '\x06', '\x00', '\x20', '\x00', '\x81'};

}  // namespace quillet_testing
