/*
 * Searches BER-TLV data with one reader per level: a template is found first, then its value goes
 * to a new reader for the inner tags. FirstValue serves lookups that take the first element with a
 * tag, FindTemplate those that compare several templates by their 81. Both write their output only
 * on a hit.
 */
#include "quillet/object/card_data_lookup.h"

#include "quillet/base/ber_tlv_reader.h"

namespace {

// The value of the first element with `tag` at the top level of `data`, if any.
bool FirstValue(const ByteString& data, const ByteString& tag, ByteString& value) {
    C_BerTlvReader reader(data);
    C_BerTlvElement element;
    if (!reader.FindTag(tag, element)) return false;
    value = element.value;
    return true;
}

}  // namespace

ByteString FindCardFileReference(const ByteString& cardData, int selector, bool useTag87) {
    static const int outer[] = {0xA4, 0xA1, 0xAA};
    // Must come before the table is indexed: 5 / 2 = 2 is its last entry.
    if (selector < 0 || selector > 5) return {};
    // Selector 3 reads 86 in A1. With useTag87 selectors 2 and 3 both read the same 87.
    const int inner = useTag87 ? 0x87 : (selector % 2 == 0 ? 0x85 : 0x86);
    ByteString templ, reference;
    // Only the first template with the outer tag is searched; a reference in a second AA is not
    // found.
    if (!FirstValue(cardData, Bytes({outer[selector / 2]}), templ)) return {};
    if (!FirstValue(templ, Bytes({inner}), reference) || reference.size() != 2) return {};
    return reference;
}

namespace {

// The value of the first template with `outerTag` whose 81 equals the identifier.
bool FindTemplate(const ByteString& cardData, int outerTag, const ByteString& identifier, ByteString& templ) {
    C_BerTlvReader reader(cardData);
    C_BerTlvElement element;
    // The reader goes on behind its last hit, so each round sees the next template. One without an
    // 81 is passed over.
    while (reader.FindTag(Bytes({outerTag}), element)) {
        ByteString id;
        if (FirstValue(element.value, Bytes({0x81}), id) && id == identifier) {
            templ = element.value;
            return true;
        }
    }
    return false;
}

}  // namespace

bool FindSignatureTemplate(const ByteString& cardData, const ByteString& identifier, ByteString& firstCommand,
                           ByteString& secondCommand) {
    ByteString templ;
    if (!FindTemplate(cardData, 0xA4, identifier, templ)) return false;
    C_BerTlvReader reader(templ);
    C_BerTlvElement element;
    if (reader.FindTag(Bytes({0x80}), element)) {
        firstCommand = element.value;
        // The same reader continues, so this is the next 80 behind the first, even with other
        // elements between them.
        if (reader.FindTag(Bytes({0x80}), element)) secondCommand = element.value;
    }
    return true;
}

bool FindAuthenticationTemplate(const ByteString& cardData, const ByteString& identifier, ByteString& command) {
    ByteString templ;
    if (!FindTemplate(cardData, 0xA1, identifier, templ)) return false;
    // The template's match alone decides the return value; without an 80 it is still true and
    // command stays as it was.
    FirstValue(templ, Bytes({0x80}), command);
    return true;
}

ByteString FindCardDataTag(const ByteString& cardData, std::uint8_t tag) {
    ByteString value;
    // A missing tag and an element with an empty value look the same to the caller.
    FirstValue(cardData, Bytes({tag}), value);
    return value;
}

ByteString FindCertificateElement(const ByteString& data, const ByteString& tag) {
    ByteString body;
    if (!FirstValue(data, Bytes({0x7F, 0x21}), body)) return {};
    C_BerTlvReader reader(body);
    C_BerTlvElement element;
    // Returns the element with its tag and length, where the other lookups return bare values.
    return reader.FindTag(tag, element) ? element.whole : ByteString();
}
