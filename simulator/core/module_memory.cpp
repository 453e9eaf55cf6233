/*
 * Keeps a reader's modules and decides whether a signed image may join them. Load uses the
 * certificate that UpdateKey stored, while Check is given its own and changes nothing; both go
 * through CheckWith, which parses the image before it verifies the signature. Used room is not
 * stored but summed from the code sizes on each call, so whatever changes the module list changes
 * the figures with it.
 */
#include "simulator/core/module_memory.h"

#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <cstring>

#include "simulator/core/ber_tlv.h"
#include "simulator/core/sim_test_ca.h"

namespace sim {

namespace {

// Reads four bytes without a bounds check, so the caller must have compared the size first, as
// Parse does. The bytes 10 00 00 01 give 0x01000010.
std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

void PutLe32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A text field: at most room - 1 characters, zero-filled.
std::string TextField(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t room) {
    std::string text;
    // The last byte of the field is never read, so a field without a terminating zero cannot run
    // on into the next one.
    for (std::size_t i = 0; i + 1 < room && bytes[at + i] != 0; ++i) text.push_back(static_cast<char>(bytes[at + i]));
    return text;
}

void PutText(Bytes& out, const std::string& text, std::size_t room) {
    // Writes exactly room bytes and ends in a zero, which keeps the fields behind it at their
    // offsets. Longer text is cut: with a room of 7, "12:30:45" becomes "12:30:".
    for (std::size_t i = 0; i < room; ++i) out.push_back(i + 1 < room && i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}

// The store key out of its certificate: 7F21 { 5F37 signature, 5F38 body, 42 authority }.
std::optional<CryptoPP::RSA::PublicKey> KeyOfCertificate(std::span<const std::uint8_t> certificate) {
    auto outer = ParseBer(certificate);
    // Exactly one outer object is accepted; a second one beside it refuses the certificate.
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7F21) return std::nullopt;
    auto inner = ParseBer((*outer)[0].value);
    if (!inner) return std::nullopt;
    const BerObject* signature = FindBer(*inner, 0x5F37);
    const BerObject* body = FindBer(*inner, 0x5F38);
    if (signature == nullptr || body == nullptr) return std::nullopt;
    // The key is taken only from a body whose signature the test authority confirms. The 42 object
    // is not looked at here.
    auto cv = SimTestCa::VerifyCv(signature->value, body->value);
    if (!cv) return std::nullopt;
    return cv->key;
}

bool SignatureFits(const CryptoPP::RSA::PublicKey& key, std::span<const std::uint8_t> image,
                   std::span<const std::uint8_t> signature) {
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(key);
    // The length is compared first, so a signature of the wrong size never reaches VerifyMessage.
    return signature.size() == verifier.SignatureLength() &&
           verifier.VerifyMessage(image.data(), image.size(), signature.data(), signature.size());
}

// Fills parsed even when the signature is then refused, so callers must see kOk before they use
// it. An image that is both malformed and wrongly signed reports kBadImage. Id 1 belongs to the
// store record's object, and 0 is refused with it.
std::uint8_t CheckWith(const CryptoPP::RSA::PublicKey& key, std::span<const std::uint8_t> image,
                       std::span<const std::uint8_t> signature, std::optional<ModuleImage>& parsed) {
    parsed = ModuleImage::Parse(image);
    if (!parsed || parsed->id <= 1) return module_result::kBadImage;
    if (!SignatureFits(key, image, signature)) return module_result::kBadSignature;
    return module_result::kOk;
}

}  // namespace

std::optional<ModuleImage> ModuleImage::Parse(std::span<const std::uint8_t> image) {
    // This size test lets all the fixed offsets below be read: the magic, eight numbers up to 36,
    // 36 bytes of text up to 72, then the code size.
    if (image.size() < kHeaderSize || std::memcmp(image.data(), kMagic, 4) != 0) return std::nullopt;
    ModuleImage m;
    m.id = Le32(image, 4);
    m.variant = Le32(image, 8);
    m.baseAddress = Le32(image, 12);
    m.version = Le32(image, 16);
    m.revision = Le32(image, 20);
    m.kernelVersion = Le32(image, 24);
    m.kernelRevision = Le32(image, 28);
    m.heapSize = Le32(image, 32);
    m.description = TextField(image, 36, 17);
    m.date = TextField(image, 53, 12);
    m.time = TextField(image, 65, 7);
    const std::uint32_t codeSize = Le32(image, 72);
    // Missing and surplus bytes are both refused: an image of 4172 bytes must state a code size of
    // 4096. The subtraction cannot wrap because the header size was checked above.
    if (codeSize != image.size() - kHeaderSize) return std::nullopt;
    m.code.assign(image.begin() + kHeaderSize, image.end());
    return m;
}

Bytes ModuleImage::Encode() const {
    Bytes out(kMagic, kMagic + 4);
    // The order of this list is the header order that Parse reads by offset, so the two must
    // change together.
    for (std::uint32_t v : {id, variant, baseAddress, version, revision, kernelVersion, kernelRevision, heapSize})
        PutLe32(out, v);
    PutText(out, description, 17);
    PutText(out, date, 12);
    PutText(out, time, 7);
    PutLe32(out, static_cast<std::uint32_t>(code.size()));
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

ModuleMemory ModuleMemory::FactoryOf(const ReaderModel& model) {
    ModuleMemory memory;
    memory.storeRecord_ = {static_cast<std::uint8_t>(model.FirmwareMajor()), static_cast<std::uint8_t>(model.FirmwareMinor()),
                           static_cast<std::uint8_t>(model.FirmwareBuild()), 0, 1, 0, 0, 0, 0, 0, 0, 0};
    for (const FirmwareModule& f : model.modules) {
        if (f.id == 1) continue;  // the store record's object, not a loadable module
        Module m;
        m.state = f.state;
        m.image.id = f.id;
        m.image.baseAddress = 0x10000u * f.number;
        m.image.version = f.version[1];
        m.image.revision = f.version[0];
        m.image.kernelVersion = 1;
        m.image.heapSize = 0x400;
        m.image.description = f.name;
        m.image.date = f.date;
        m.image.time = f.time;
        // The zeros only stand for the size. Two such modules take 65536 bytes and leave 190464
        // free.
        m.image.code.assign(0x8000, 0);
        memory.modules_.push_back(std::move(m));
    }
    return memory;
}

// Leaves the store key and the store record in place, so a load can follow without a new key
// update. The count goes up even when there was nothing to delete.
std::uint8_t ModuleMemory::DeleteAll() {
    modules_.clear();
    ++deletes_;
    return module_result::kOk;
}

std::uint8_t ModuleMemory::UpdateKey(std::span<const std::uint8_t> keyCertificate) {
    // The check comes before the assignment, so a refused certificate leaves the earlier key in
    // use.
    if (!KeyOfCertificate(keyCertificate)) return module_result::kKeyRefused;
    key_.assign(keyCertificate.begin(), keyCertificate.end());
    return module_result::kOk;
}

// Every refusal returns before the list is touched, so a failed replacement leaves the old module
// in place.
std::uint8_t ModuleMemory::Load(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature) {
    if (key_.empty()) return module_result::kNoKey;
    auto key = KeyOfCertificate(key_);
    if (!key) return module_result::kNoKey;
    std::optional<ModuleImage> parsed;
    const std::uint8_t result = CheckWith(*key, image, signature, parsed);
    if (result != module_result::kOk) return result;
    // A module of the same id and variant is replaced: its room counts as free.
    auto same = [&parsed](const Module& m) { return m.image.id == parsed->id && m.image.variant == parsed->variant; };
    std::uint32_t freed = 0;
    std::size_t kept = modules_.size();
    for (const Module& m : modules_)
        if (same(m)) {
            freed += static_cast<std::uint32_t>(m.image.code.size());
            --kept;
        }
    if (parsed->code.size() > FreeBytes() + freed) return module_result::kNoRoom;
    // With 15 modules kept, a replacement leaves 14 and passes, while a new module is refused.
    if (kept >= kMostModules) return module_result::kTooManyModules;
    // Must run before the move below, because same still reads the id and variant out of parsed.
    // The replaced module gives up its place, and the new one goes to the end of the list.
    std::erase_if(modules_, same);
    modules_.push_back({std::move(*parsed), 1});
    return module_result::kOk;
}

std::uint8_t ModuleMemory::Check(std::span<const std::uint8_t> keyCertificate, std::span<const std::uint8_t> image,
                                 std::span<const std::uint8_t> signature) {
    auto key = KeyOfCertificate(keyCertificate);
    if (!key) return module_result::kKeyRefused;
    std::optional<ModuleImage> parsed;
    const std::uint8_t result = CheckWith(*key, image, signature, parsed);
    if (result != module_result::kOk) return result;
    // Compares with the whole memory, as no module list exists here: 200000 bytes pass even where
    // Load, with 190464 free, refuses them.
    return parsed->code.size() > kTotalBytes ? module_result::kNoRoom : module_result::kOk;
}

std::uint32_t ModuleMemory::UsedBytes() const {
    std::uint32_t used = 0;
    for (const Module& m : modules_) used += static_cast<std::uint32_t>(m.image.code.size());
    return used;
}

std::vector<std::string> ModuleMemory::Describe() const {
    std::vector<std::string> lines;
    for (const Module& m : modules_) {
        char line[160];
        // snprintf cuts a line after 159 characters instead of writing past the array.
        std::snprintf(line, sizeof line, "0x%08X var %u v%u rev %u size %zu %s", m.image.id, m.image.variant,
                      m.image.version, m.image.revision, m.image.code.size(), m.image.description.c_str());
        lines.push_back(line);
    }
    // The fuzz target expects exactly two lines after those of the modules.
    lines.push_back("record " + HexText(storeRecord_));
    lines.push_back("memory " + std::to_string(kTotalBytes) + " free " + std::to_string(FreeBytes()));
    return lines;
}

}  // namespace sim
