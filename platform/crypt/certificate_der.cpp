/*
 * Decides by structure alone whether bytes form an X.509 certificate, and takes the first
 * certificate out of a PKCS #7 signed-data. Everything rests on one reader that cuts the next DER
 * element off the front of a span; the checks above it call it in the order the format prescribes
 * and stop at the first mismatch. Elements are views into the caller's bytes, and a copy is made
 * only for the certificate returned. Signatures, dates and names are not interpreted.
 */
#include "platform/crypt/certificate_der.h"

#include <algorithm>

namespace platform::crypt {
namespace {

// Tags are compared as whole bytes: sequence and set include the constructed bit 0x20, so 0x30 is
// type 16 with that bit set.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kContext0 = 0xA0;  // [0], constructed

// pkcs7-signedData, 1.2.840.113549.1.7.2.
constexpr std::uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// One element of a DER encoding: its tag, its contents and the whole of it.
struct Element {
    // Both spans point into the input, which must outlive the element.
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> contents;
    std::span<const std::uint8_t> whole;
};

// Reads the next element off the front of `rest`; false for a high tag number, an indefinite or
// overlong length, or contents beyond the bytes there are.
bool Next(std::span<const std::uint8_t>& rest, Element& element) {
    if (rest.size() < 2) return false;
    const std::uint8_t tag = rest[0];
    if ((tag & 0x1F) == 0x1F) return false;
    std::size_t length = rest[1];
    std::size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow. For 82 03 20 the count is
    // 2, the length 0x320 = 800 and the header 4 bytes.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // A count of 0 marks the indefinite length. At most four bytes are taken, which bounds the
        // length to 32 bits.
        if (count == 0 || count > 4 || rest.size() < 2 + count) return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest[2 + i];
        header += count;
    }
    // The header is known to fit by now, so the subtraction cannot wrap; adding header and length
    // on the other side could, where size_t has 32 bits.
    if (length > rest.size() - header) return false;
    element.tag = tag;
    element.contents = rest.subspan(header, length);
    element.whole = rest.subspan(0, header + length);
    // The caller's span moves on success only.
    rest = rest.subspan(header + length);
    return true;
}

// An element with the wrong tag is still consumed, so an optional field must be tried on a copy of
// the span.
bool NextWithTag(std::span<const std::uint8_t>& rest, std::uint8_t tag, Element& element) {
    return Next(rest, element) && element.tag == tag;
}

// TBSCertificate: [0] version (optional), serial number, signature algorithm, issuer, validity,
// subject, subject public key info, and whatever extensions follow.
bool IsTbsCertificate(std::span<const std::uint8_t> contents) {
    Element element;
    std::span<const std::uint8_t> rest = contents;
    std::span<const std::uint8_t> peek = rest;
    // The version is optional: the copy is adopted if the tag matches, otherwise `rest` still
    // begins at the serial number.
    if (Next(peek, element) && element.tag == kContext0) rest = peek;
    if (!NextWithTag(rest, kInteger, element) || element.contents.empty()) return false;
    // The five sequences are signature algorithm, issuer, validity, subject and public key info.
    for (int i = 0; i < 5; ++i)
        if (!NextWithTag(rest, kSequence, element)) return false;
    while (!rest.empty())
        if (!Next(rest, element)) return false;
    return true;
}

}  // namespace

bool IsCertificate(std::span<const std::uint8_t> bytes) {
    std::span<const std::uint8_t> rest = bytes;
    Element outer;
    // Bytes left after the outer sequence disqualify the input, even a single trailing zero.
    if (!NextWithTag(rest, kSequence, outer) || !rest.empty()) return false;
    std::span<const std::uint8_t> inner = outer.contents;
    Element tbs, algorithm, signature;
    return NextWithTag(inner, kSequence, tbs) && IsTbsCertificate(tbs.contents) &&
           NextWithTag(inner, kSequence, algorithm) && NextWithTag(inner, kBitString, signature) && inner.empty();
}

std::optional<std::vector<std::uint8_t>> FindCertificate(std::span<const std::uint8_t> bytes) {
    if (IsCertificate(bytes)) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    // ContentInfo { contentType signedData, [0] SignedData { version, digest algorithms,
    // content info, [0] certificates, ... } }
    std::span<const std::uint8_t> rest = bytes;
    Element contentInfo, type, explicitContent, signedData, element;
    if (!NextWithTag(rest, kSequence, contentInfo) || !rest.empty()) return std::nullopt;
    rest = contentInfo.contents;
    if (!NextWithTag(rest, kOid, type) ||
        !std::equal(type.contents.begin(), type.contents.end(), std::begin(kSignedDataOid), std::end(kSignedDataOid)))
        return std::nullopt;
    if (!NextWithTag(rest, kContext0, explicitContent)) return std::nullopt;
    rest = explicitContent.contents;
    if (!NextWithTag(rest, kSequence, signedData)) return std::nullopt;
    rest = signedData.contents;
    // One variable serves for all three, as only their presence, tags and order matter.
    if (!NextWithTag(rest, kInteger, element) || !NextWithTag(rest, kSet, element) ||
        !NextWithTag(rest, kSequence, element))
        return std::nullopt;
    Element certificates;
    // The certificates field is optional in a signed-data; without it there is nothing to return.
    if (!NextWithTag(rest, kContext0, certificates)) return std::nullopt;
    std::span<const std::uint8_t> list = certificates.contents;
    while (!list.empty()) {
        if (!Next(list, element)) return std::nullopt;
        // Entries of another kind are skipped, whereas an unreadable one ends the search above.
        // The whole element is tested and copied, because a certificate includes its own tag and
        // length.
        if (element.tag == kSequence && IsCertificate(element.whole))
            return std::vector<std::uint8_t>(element.whole.begin(), element.whole.end());
    }
    return std::nullopt;
}

}  // namespace platform::crypt
