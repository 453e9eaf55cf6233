// Fuzz target for the card answers the signature API's operations parse: records, search answers, file
// headers, key files, certificates, counters, the deciphered text and the signature's length field come
// from the input, one answer after the other, to an application opened once. No read may pass an
// answer, no read loop may run on for ever, and every result is one the API defines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "quillet/base/byte_string.h"
#include "quillet/kt/kt_command.h"
#include "quillet/kt/kt_transport_layer.h"
#include "quillet/pcsc/readerpick_binding.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

// The answers still to give: each one length byte and that many bytes (status word included).
struct Script {
    ByteString rest;
    int sent = 0;
    ByteString Next() {
        ++sent;
        if (rest.empty()) return Bytes({0x6B, 0x00});
        const std::size_t n = static_cast<std::uint8_t>(rest[0]);
        ByteString answer = rest.substr(1, n);
        rest.erase(0, 1 + n);
        return answer;
    }
};

Script gScript;

ByteString Frame(const ByteString& data) {
    ByteString answer;
    AppendBigEndian(answer, data.size(), 2);
    return answer + data + ByteOf(0);
}

class FuzzTerminal : public C_KTTransportLayer {
public:
    void Open() override {}
    void Close() override {}
    ByteString TransmitKtCommand(const ByteString& command) override {
        // Every operation is bounded: a loop that never ends would send without end.
        FUZZ_CHECK(++gScript.sent < 100000);
        switch (static_cast<std::uint8_t>(command[0])) {
            case kKtInitSignatureApplication: {
                // The signature key's template names its certificate file and the reference's, so the
                // certificate reads reach the card.
                const ByteString cardData = Bytes({0xA4, 0x11, 0x81, 0x01, 0x42, 0x80, 0x01, 0x01, 0x80, 0x01, 0x02,
                                                   0x85, 0x02, 0xC0, 0x00, 0x87, 0x02, 0xC0, 0x01, 0xAA, 0x04, 0x87,
                                                   0x02, 0x1C, 0x20});
                ByteString answer(4, '\0');
                answer[3] = 1;
                answer += ByteString(36, '\x11');
                AppendBigEndian(answer, 256, 2);
                AppendBigEndian(answer, 256, 2);
                AppendBigEndian(answer, 256, 2);
                answer += ByteOf(0);
                AppendBigEndian(answer, cardData.size(), 2);
                return Frame(answer + cardData);
            }
            case kKtTransparentCmd:
            case kKtDigitalSignature: return Frame(gScript.Next());
            default: return Frame({});
        }
    }
};

int gCard = 0;

void SetUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    char folder[] = "/tmp/quillet_fuzz_XXXXXX";
    FUZZ_CHECK(::mkdtemp(folder) != nullptr);
    static const std::filesystem::path root = folder;
    std::atexit([] { std::filesystem::remove_all(root); });
    ::setenv("KAVIRA_ROOT", folder, 1);
    ::setenv("ZKA_SIG_HOME", "C:\\zka", 1);
    std::filesystem::create_directories(root / "c" / "zka");
    std::filesystem::permissions(root / "c" / "zka", std::filesystem::perms(0755));
    std::ofstream(root / "c" / "zka" / "zka_sig.conf")
        << "[SIGAPI]\nAPI_LOG_LEVEL=0\nAPI_LOG_FILE=quillet.log\nKT_NAME=VARNOX Kavira pinpad/vinta USB 00\n"
           "KT_VENDORSTRING=Varnox\nKT_VERSION=1\n[KTEMU]\nKT_LOG_LEVEL=0\nKT_LOG_FILE=kt.log\n";
    readerpick_binding::SetLibraryNameForTest("nosuchreaderpick.dll");
    SetKtTransportFactory([](const std::string&) { return std::make_unique<FuzzTerminal>(); });
    ZkaSigLibraryLoad();
    int ct = 0, errLen = 6;
    char name[80] = {}, api[20], kt[20], vendor[80];
    unsigned char err[6], efId[24], efGdo[12], keyFlag = 0;
    FUZZ_CHECK(zka_sig_open(&ct, name, api, kt, vendor, &errLen, err) == 0);
    FUZZ_CHECK(zka_sig_init_signature_application(ct, &gCard, efId, efGdo, &keyFlag, &errLen, err) == 0);
}

void CheckResult(int code, int errLen) {
    FUZZ_CHECK(code >= 0 && code <= 6);
    FUZZ_CHECK(errLen >= 0 && errLen <= 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SetUpOnce();
    int errLen = 6;
    unsigned char err[6];
    static unsigned char buffer[70000];
    for (int operation = 0; operation < 15; ++operation) {
        gScript.rest.assign(reinterpret_cast<const char*>(data), size);
        gScript.sent = 0;
        int len = static_cast<int>(sizeof buffer);
        int code = 0;
        int counter = 0;
        unsigned char byte = 0;
        switch (operation) {
            case 0: code = zka_sig_read_certificate(gCard, 0, &len, buffer, &errLen, err); break;
            case 1: code = zka_sig_read_certificate_reference(gCard, 0, &len, buffer, &errLen, err); break;
            case 2: code = zka_sig_read_public_key(gCard, 0, &len, buffer, &errLen, err); break;
            case 3: code = zka_sig_read_public_key(gCard, 6, &len, buffer, &errLen, err); break;
            case 4: code = zka_sig_read_key_usage_counter(gCard, 0, &counter, &errLen, err); break;
            case 5: code = zka_sig_get_fbz_csa_password(gCard, &byte, &errLen, err); break;
            case 6: code = zka_sig_card_account_connected(gCard, &byte, &errLen, err); break;
            case 7: {
                const unsigned char hash[32] = {};
                code = zka_sig_digital_signature(gCard, 21, "1.2.840.113549.1.1.11", 32, hash, &len, buffer, &errLen, err);
                break;
            }
            case 8: code = zka_sig_icc_ifd_init(gCard, &len, buffer, &errLen, err); break;
            case 9: code = zka_sig_get_challenge(gCard, buffer, &errLen, err); break;
            case 10: code = zka_sig_read_notepad(gCard, 1, &len, buffer, &errLen, err); break;
            case 11: {
                // The plaintext goes into a room of the caller's size, exactly as large as it says; a
                // longer one is refused with the length it would need.
                const unsigned char cryptogram[256] = {0x42};  // the decryption key's length the card gave
                std::vector<unsigned char> plain(100);
                len = static_cast<int>(plain.size());
                code = zka_sig_decrypt(gCard, sizeof cryptogram, cryptogram, &len, plain.data(), &errLen, err);
                FUZZ_CHECK(len <= static_cast<int>(plain.size()) ||
                           (code == 3 && errLen >= 2 && err[errLen - 2] == 0x00 && err[errLen - 1] == 0x01));
                break;
            }
            case 12: code = zka_sig_get_fbz_signature_pin(gCard, &byte, &errLen, err); break;
            case 13: {
                // The card's answers to the caller's secured reads, each into a key buffer.
                const unsigned char select[] = {0x0C, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x20};
                const unsigned char read[] = {0x0C, 0xB0, 0x00, 0x00, 0x00};
                const ZkaSigBlob in[] = {{sizeof select, select}, {sizeof read, read}, {sizeof read, read}};
                ZkaSigKeyBuf out[2] = {};
                code = zka_sig_read_public_key_ka(gCard, 3, in, out, &errLen, err);
                if (code == 0)
                    for (const ZkaSigKeyBuf& key : out)
                        FUZZ_CHECK(key.len >= 0 && key.len <= static_cast<int>(sizeof key.data));
                break;
            }
            default:
                code = zka_sig_hash(gCard, 22, "2.16.840.1.101.3.4.2.1", 500, buffer, 0, nullptr, nullptr, &len, buffer,
                                    &errLen, err);
        }
        CheckResult(code, errLen);
        FUZZ_CHECK(len >= 0 && len <= static_cast<int>(sizeof buffer));
    }
    return 0;
}
