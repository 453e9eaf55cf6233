// Secure messaging of the simulated signature card (class 0C: header authenticated; class 08:
// header not authenticated): AES session keys derived from the card's last challenge and a
// personalised base key, commands and answers as ISO 7816-4 data objects 87, 97, 99 and 8E.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "simulator/core/apdu.h"
#include "simulator/core/bytes.h"

namespace sim {

class SigCardSecureMessaging {
public:
    // The card's personalised 16-byte base key of secure messaging.
    static const Bytes kBaseKey;

    // A session from the card's challenge: the two keys derived, the counter at zero.
    void Start(std::span<const std::uint8_t> challenge);
    void End() { active_ = false; }
    bool Active() const { return active_; }

    // The plain command inside a secured one (class bits 0C cleared), or nullopt when its objects,
    // its MAC or its cryptogram are wrong (the session then ends: the caller answers 69 88).
    std::optional<CommandApdu> Unwrap(const CommandApdu& secured);
    // The secured answer of a plain answer (data and status word): 87 (data, when any), 99 (the
    // status), 8E (the MAC), then 90 00.
    Bytes Wrap(std::span<const std::uint8_t> plainAnswer);

    // Both sides' pieces, for the terminal side of the tests.
    static Bytes DeriveKey(std::span<const std::uint8_t> challenge, std::uint8_t which);
    static Bytes Mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
    static Bytes Encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> counter,
                         std::span<const std::uint8_t> plain);
    static std::optional<Bytes> Decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> counter,
                                        std::span<const std::uint8_t> cryptogram);
    // ISO 7816-4 padding to whole 16-byte blocks: 80, then zeros.
    static Bytes Pad(std::span<const std::uint8_t> bytes);

private:
    void Step();

    bool active_ = false;
    Bytes encKey_;
    Bytes macKey_;
    Bytes counter_ = Bytes(16, 0);
};

}  // namespace sim
