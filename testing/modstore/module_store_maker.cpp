/*
 * Builds a signed module store in memory and writes it to disk. MakeModuleStoreFile leads: it puts
 * version.xml and the key certificate first, adds an encoded image and its signature for each
 * module, then the extra entries, and has BuildTransferImage pack the list. The XML and the
 * entries are made separately and meet only in the names from BinaryName and SignatureName, so
 * both must number store.modules alike. Certificate and signatures draw on one pair of keys held
 * for the process.
 */
#include "testing/modstore/module_store_maker.h"

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <tuple>

#include "testing/devcenter/transfer_file_builder.h"
#include "simulator/core/ber_tlv.h"
#include "simulator/core/module_memory.h"
#include "simulator/core/sim_test_ca.h"

namespace testing_support {

namespace {

// The store key and a stranger's key, made once per process (any key does: the certificate is what
// the reader trusts).
const CryptoPP::RSA::PrivateKey& Key(bool stranger) {
    // The keys are random, so a certificate matches signatures only from the same process;
    // call_once also keeps two threads from generating them twice.
    static std::once_flag once;
    static CryptoPP::RSA::PrivateKey keys[2];
    std::call_once(once, [] {
        CryptoPP::AutoSeededRandomPool rng;
        for (auto& key : keys) key.GenerateRandomWithKeySize(rng, 1024);
    });
    return keys[stranger ? 1 : 0];
}

std::string Hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Built from the iterators, so zero bytes in an image or signature stay in the string.
std::string Text(const StoreBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string BinaryName(std::size_t i) { return "mod" + std::to_string(i) + ".bin"; }
std::string SignatureName(std::size_t i) { return "mod" + std::to_string(i) + ".sig"; }

// Both strings go in as they stand, without escaping, so they must already be valid inside XML.
std::string Desc(const std::string& text, const std::string& file) {
    std::string out = "<desc langid=\"*\"";
    if (!file.empty()) out += " file=\"" + file + "\"";
    return out + ">" + text + "</desc>";
}

}  // namespace

StoreBytes MakeModuleImage(const TestStoreModule& module) {
    sim::ModuleImage image;
    image.id = module.id;
    image.variant = module.variant;
    image.baseAddress = 0x00200000;
    image.version = module.version;
    image.revision = module.revision;
    image.kernelVersion = 5;
    image.kernelRevision = 2;
    image.heapSize = 0x800;
    image.description = module.description;
    image.date = "2026-12-01";
    image.time = "1200";
    image.code.resize(module.codeSize);
    // A repeatable filler that depends on the id, cut to its low byte: id 0x01000010 gives 0x10,
    // 0x2F, 0x4E and so on.
    for (std::size_t i = 0; i < image.code.size(); ++i)
        image.code[i] = static_cast<std::uint8_t>(i * 31 + module.id);
    return image.Encode();
}

StoreBytes SignModuleImage(const StoreBytes& image, bool byStranger) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(Key(byStranger));
    StoreBytes signature(signer.SignatureLength());
    // SignMessage returns the length it wrote and the buffer is cut to that; a 1024-bit key gives
    // 128 bytes.
    signature.resize(signer.SignMessage(rng, image.data(), image.size(), signature.data()));
    return signature;
}

// The certificate names the store key in both cases; byStranger spoils only the authority's
// signature over it.
StoreBytes StoreKeyCertificate(bool byStranger) {
    const CryptoPP::RSA::PublicKey key(Key(false));
    const sim::Bytes chr = sim::ToBytes("KVMODSTORE01");
    sim::Bytes certificate = sim::SimTestCa::IssueCv(chr, key);
    if (byStranger) {
        // The same body with a signature the authority never made.
        auto outer = sim::ParseBer(certificate);
        auto inner = sim::ParseBer((*outer)[0].value);
        sim::Bytes value;
        for (const auto& object : *inner) {
            sim::Bytes v = object.value;
            // XOR with a nonzero value is sure to change the byte, while the length stays, so the
            // certificate still parses and only its signature check can fail.
            if (object.tag == 0x5F37 && !v.empty()) v[v.size() / 2] ^= 0x5A;
            sim::AppendBer(value, object.tag, v);
        }
        certificate = sim::Ber(0x7F21, value);
    }
    return certificate;
}

std::string MakeStoreVersionXml(const TestModuleStore& store) {
    std::string xml = "<setup><requires_su>" + store.requiresSu + "</requires_su><mod_struct>" +
                      std::to_string(store.structId) + "</mod_struct><hw_string>" + store.hwString +
                      "</hw_string><version>" + store.version + "</version>";
    // Zero is written out like other values; only a negative number omits the element.
    if (store.missingModWarning >= 0)
        xml += "<missing_mod_warning>" + std::to_string(store.missingModWarning) + "</missing_mod_warning>";
    if (!store.scripts.empty()) {
        xml += "<scripts>";
        // The map's keys become the element names, in sorted order.
        for (const auto& [element, entry] : store.scripts) xml += "<" + element + ">" + entry + "</" + element + ">";
        xml += "</scripts>";
    }
    xml += "<callback_handler>" + store.callbackHandler + "</callback_handler><callback_param>p</callback_param>";
    xml += "<groups>";
    for (const TestStoreGroup& g : store.groups)
        xml += "<group id=\"" + g.id + "\" variant=\"" + std::to_string(g.variant) + "\">" +
               Desc(g.description, g.descFile) + "</group>";
    xml += "</groups><templates>";
    for (const TestStoreTemplate& t : store.templates) {
        xml += "<template id=\"" + t.id + "\">" + Desc(t.description, "");
        for (const auto& [id, variant, fname] : t.modules) {
            xml += "<activate_module module_id=\"" + Hex8(id) + "\" module_variant=\"" + std::to_string(variant) + "\"";
            if (!fname.empty()) xml += " fname=\"" + fname + "\"";
            xml += "/>";
        }
        xml += "</template>";
    }
    xml += "</templates><modules keyfile=\"store.key\">";
    // The position in store.modules picks the file names: the first module refers to mod0.bin and
    // mod0.sig.
    for (std::size_t i = 0; i < store.modules.size(); ++i) {
        const TestStoreModule& m = store.modules[i];
        xml += "<module group=\"" + m.group + "\" fname=\"" + m.fname + "\" force=\"" + (m.force ? "1" : "0") +
               "\" exclusive=\"" + (m.exclusive ? "1" : "0") + "\">" + Desc(m.description, m.descFile) +
               "<binary>" + BinaryName(i) + "</binary><signature>" + SignatureName(i) + "</signature></module>";
    }
    return xml + "</modules></setup>";
}

std::string MakeModuleStoreFile(const TestModuleStore& store) {
    std::vector<TestTransferEntry> entries = {{"version.xml", MakeStoreVersionXml(store)},
                                              {"store.key", Text(StoreKeyCertificate(store.keyByStranger))}};
    for (std::size_t i = 0; i < store.modules.size(); ++i) {
        const TestStoreModule& m = store.modules[i];
        const StoreBytes image = MakeModuleImage(m);
        StoreBytes signature = SignModuleImage(image, m.signedByStranger);
        // Done after signing, so the image itself stays intact; one flipped bit in the middle is
        // enough.
        if (m.damagedSignature) signature[signature.size() / 2] ^= 0x01;
        entries.push_back({BinaryName(i), Text(image)});
        entries.push_back({SignatureName(i), Text(signature)});
    }
    // Appended, not merged: an extra entry named like one above does not replace it in the list.
    for (const auto& [name, content] : store.entries) entries.push_back({name, content});
    TestTransferOptions options;
    options.fileClass = 2;
    options.title = "Module store " + store.version;
    return BuildTransferImage(entries, options);
}

bool WriteModuleStoreFile(const TestModuleStore& store, const std::string& linuxPath) {
    std::ofstream out(linuxPath, std::ios::binary | std::ios::trunc);
    out << MakeModuleStoreFile(store);
    // Flushing first brings out write errors still hidden by the buffer; a file that never opened
    // gives false here too.
    return static_cast<bool>(out.flush());
}

std::vector<TestStoreModule> FactoryModules() {
    TestStoreModule secoder;
    secoder.id = 2;
    secoder.version = 0x01;
    secoder.revision = 0x10;
    secoder.description = "SECODER";
    secoder.group = "system";
    secoder.codeSize = 0x8000;
    // The copy keeps SECODER's version, group and code size; only what differs is set below.
    TestStoreModule display = secoder;
    display.id = 3;
    display.revision = 0x02;
    display.description = "DISPLAY";
    return {secoder, display};
}

}  // namespace testing_support
