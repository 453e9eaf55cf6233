// The simulator firmware authority's signatures and the image files its loader takes.
#include "testing/firmware/firmware_package.h"

#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <string>

namespace testing_firmware {

namespace {

const char kModulus[] =
    "A34B507A0A0E222EEB4E48AF75C2C115AEC6CA24A1EA5C69B256B25F3AA62792BA631920E78B68788EBBC47C4F04F5D2"
    "6A298DB0FCE970EE3316A892D7ED07258FA94D61E81255BB4A1895008FF2D0ABE9A5627B6FBF95A0252202DD69CC0F9B"
    "3F07F99BB6834AE7188EB32F0AC91D27EA834A1D30B9369C9632B08EFA6C7057";
const char kPrivateExponent[] =
    "643BC2B6669DAE55E6923303A0E15EEC1450699C7AD704CACC71732409381C6A70868BD22ACEE3DDBC9F7D4860A8C6CB"
    "D5E693D6E427D6EE1FE5F4ABCE66EC4F22D923B42375559A6E0E50FB96F62C08202AB23863EF286021BD20D635E2E387"
    "66CE2D2DB4BC6EF6B154B5F6793DEB9C59AFC7425AC4C999BCA4BA430FCCAAC1";

// Crypto++ reads a number string as hexadecimal when it ends in "h", so the suffix is added here
// and the constants stay plain digits.
CryptoPP::Integer HexInteger(const char* hex) { return CryptoPP::Integer((std::string(hex) + "h").c_str()); }

}  // namespace

// Four marker bytes, three version bytes, then filler computed from the position, so equal
// arguments give equal images. A size below 7 is raised to 7 to hold the header.
std::string FirmwareImage(const std::string& version, std::size_t size) {
    std::string image(size < 7 ? 7 : size, '\0');
    image.replace(0, 4, "KVFW");
    int parts[3] = {0, 0, 0};
    // Parts not given stay 0, so "2.5" is stored as 2, 5, 0. Each part keeps just its low eight
    // bits.
    std::sscanf(version.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
    for (int i = 0; i < 3; ++i) image[4 + static_cast<std::size_t>(i)] = static_cast<char>(parts[i]);
    // The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes. Byte 7 is
    // 49, and byte 251 is 1758 & 0xFF = 222.
    for (std::size_t i = 7; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return image;
}

std::string SignFirmware(const std::string& image) {
    CryptoPP::RSA::PrivateKey key;
    key.Initialize(HexInteger(kModulus), CryptoPP::Integer(65537), HexInteger(kPrivateExponent));
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(key);
    CryptoPP::AutoSeededRandomPool rng;
    std::string signature(signer.MaxSignatureLength(), '\0');
    const std::size_t length = signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(image.data()),
                                                  image.size(), reinterpret_cast<CryptoPP::byte*>(signature.data()));
    // The buffer starts at the largest possible length and is cut to what was written.
    signature.resize(length);
    return signature;
}

std::string SignedImageFile(const std::string& image, const std::vector<SignatureRecordSpec>& records) {
    std::string file;
    const auto count = static_cast<std::uint32_t>(records.size());
    // The record count goes first, low byte first: two records give 02 00 00 00.
    for (int i = 0; i < 4; ++i) file += static_cast<char>(count >> (8 * i) & 0xFF);
    const std::string good = SignFirmware(image);
    std::string bad;
    for (const SignatureRecordSpec& record : records) {
        file += static_cast<char>(record.keyId[0]);
        file += static_cast<char>(record.keyId[1]);
        // A bad signature is a real one over different content, so it has the right form and fails
        // only when checked against this image. It is made once, when first needed.
        if (!record.valid && bad.empty()) bad = SignFirmware(image + "other");
        file += record.valid ? good : bad;
    }
    return file + image;
}

// Here the signature follows the image, with no count or key id.
std::string TpxFirmwareFile(const std::string& image, bool valid) {
    return image + SignFirmware(valid ? image : image + "other");
}

}  // namespace testing_firmware
