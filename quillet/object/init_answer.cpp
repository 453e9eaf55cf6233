/*
 * Cuts the answer at fixed offsets, then takes the card data and reads from it which key
 * deciphers. The length check comes before the lookup, so a reference is never taken from card
 * data of the wrong size.
 */
#include "quillet/object/init_answer.h"

#include "quillet/base/byte_string.h"
#include "quillet/object/card_data_lookup.h"

namespace {

// 4 + 24 + 12 bytes, three 2-byte key lengths, 1 byte for the length class and 2 for the card data
// length.
constexpr std::size_t kCardDataOffset = 49;

}  // namespace

C_ZkaSigResult ParseInitAnswer(const ByteString& answer, C_InitAnswer& parsed) {
    if (answer.size() < kCardDataOffset) return zka_result::Malformed();
    parsed.ktCardHandle = answer.substr(0, 4);
    parsed.efId = answer.substr(4, 24);
    parsed.efGdo = answer.substr(28, 12);
    parsed.signatureKeyLength = static_cast<std::uint16_t>(BigEndianValue(answer.substr(40, 2)));
    parsed.authenticationKeyLength = static_cast<std::uint16_t>(BigEndianValue(answer.substr(42, 2)));
    parsed.decryptionKeyLength = static_cast<std::uint16_t>(BigEndianValue(answer.substr(44, 2)));
    parsed.csaPasswordLengthClass = static_cast<std::uint8_t>(answer[46]);
    const std::size_t n = BigEndianValue(answer.substr(47, 2));
    // Takes the whole rest rather than n bytes, so a rest that is too long fails the comparison
    // below just as a short one does.
    if (n != 0) parsed.cardData = answer.substr(kCardDataOffset);
    if (parsed.cardData.size() != n) return zka_result::Malformed();
    // Selector 4 with tag 87 reads the 87 in the first AA template.
    const ByteString reference = FindCardFileReference(parsed.cardData, 4, true);
    if (reference == Bytes({0x1C, 0x50})) {
        parsed.keyFlag = 0;
        parsed.decryptionKeyLength = parsed.authenticationKeyLength;
    } else if (reference == Bytes({0x1C, 0x20})) {
        parsed.keyFlag = 1;
    } else {
        return zka_result::MissingReference();
    }
    return {};
}
