// The terminal's side of the card's secure messaging (simulator/README.md has the scheme).
#include "simulator/core/sig_card_sm_terminal.h"

#include "simulator/core/ber_tlv.h"
#include "simulator/core/sig_card_secure_messaging.h"

namespace sim {

using Sm = SigCardSecureMessaging;

// The numbers 1 and 2 must match those in SigCardSecureMessaging::Start, or neither side can check
// the other's MAC.
SigCardSmTerminal::SigCardSmTerminal(const Bytes& challenge)
    : enc_(Sm::DeriveKey(challenge, 1)), mac_(Sm::DeriveKey(challenge, 2)) {}

void SigCardSmTerminal::Step() {
    for (std::size_t i = counter_.size(); i-- > 0;)
        if (++counter_[i] != 0) break;
}

Bytes SigCardSmTerminal::Wrap(std::uint8_t cla, const std::string& header, const Bytes& data,
                              std::optional<std::uint8_t> le) {
    // Steps once for each command and once for each answer, so the two counters agree only if
    // every wrapped command is sent and its answer unwrapped.
    Step();
    Bytes command = ParseHex(header);
    // The class is replaced before the MAC is taken, since the card computes it over the header it
    // receives.
    command[0] = cla;
    Bytes objects;
    if (!data.empty()) {
        Bytes value{0x01};
        const Bytes cryptogram = Sm::Encrypt(enc_, counter_, data);
        value.insert(value.end(), cryptogram.begin(), cryptogram.end());
        AppendBer(objects, 0x87, value);
    }
    if (le) AppendBer(objects, 0x97, Bytes{*le});
    Bytes message = counter_;
    if (cla == 0x0C) {
        const Bytes padded = Sm::Pad(command);
        message.insert(message.end(), padded.begin(), padded.end());
    }
    message.insert(message.end(), objects.begin(), objects.end());
    AppendBer(objects, 0x8E, Sm::Mac(mac_, message));
    // The length is a single byte, so the objects together must stay within 255 bytes. The 00
    // added at the end is the outer Le.
    command.push_back(static_cast<std::uint8_t>(objects.size()));
    command.insert(command.end(), objects.begin(), objects.end());
    command.push_back(0x00);
    return command;
}

Bytes SigCardSmTerminal::Unwrap(const Bytes& answer) {
    Step();
    // A plain error of the card, such as 69 88, has no secured objects and comes out as an empty
    // result.
    if (answer.size() < 2 || answer[answer.size() - 2] != 0x90 || answer.back() != 0x00) return {};
    auto objects = ParseBer(std::span(answer).first(answer.size() - 2));
    if (!objects || objects->size() < 2 || objects->back().tag != 0x8E) return {};
    Bytes message = counter_;
    // The MAC covers everything in front of the 8E object: the end is found by taking off the two
    // status bytes and the size of that object.
    message.insert(message.end(), answer.begin(), answer.end() - 2 - static_cast<std::ptrdiff_t>(objects->back().size));
    if (Sm::Mac(mac_, message) != objects->back().value) return {};
    Bytes plain;
    for (const auto& object : *objects) {
        if (object.tag == 0x87) {
            if (object.value.empty()) return {};
            // The first byte of 87 is the 01 put before the cryptogram and is not deciphered.
            auto data = Sm::Decrypt(enc_, counter_, std::span(object.value).subspan(1));
            if (!data) return {};
            // This assignment replaces what was gathered so far, so it relies on the card sending
            // 87 before 99: data first, status appended.
            plain = *data;
        } else if (object.tag == 0x99) {
            plain.insert(plain.end(), object.value.begin(), object.value.end());
        }
    }
    return plain;
}

}  // namespace sim
