// The signing program of the signature tests and the demo: runs the signature API's calls named on its
// command line against the reader the configuration names (open, init, read certificate 0, sign the
// SHA-256 of a document with the PIN typed on the reader, close), answers the terminal's on-screen
// questions with OK and prints them, and writes one result line per step ("sign 0", "open 1 02").
// It also deciphers a text enciphered for the card's decryption key and changes an alphanumeric CSA
// password (the old one answered to the on-screen question, the new one typed on the reader), and
// watches the configured reader for a card change on a thread of its own while the other steps run.
//
//   quillet_signer [--as-uid N] [--report FILE] STEP...
//   STEP: open | init | cert FILE | sign DOCUMENT FILE | decrypt TEXT | csa OLD | hold FILE | close |
//         watch | unwatch
//   hold waits (at most 120 s) until FILE exists; watch starts a wait without a time limit for the card
//   to leave the reader and goes on once it runs ("watching"); unwatch cancels it and reports how it
//   ended ("watch 3 03 03"). The steps stop at the first failure (exit 1).
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillet/display/csa_password_dialog.h"
#include "quillet/display/kt_display.h"
#include "quillet/pcsc/reader_wait.h"
#include "quillet/config/zka_sig_config.h"
#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "simulator/core/sig_card_keys.h"
#include "testing/as_uid.h"
#include "testing/latin1_text.h"

namespace {

std::FILE* gReport = nullptr;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (gReport != nullptr) {
        std::fprintf(gReport, "%s\n", line.c_str());
        std::fflush(gReport);
    }
}

// The terminal's on-screen display: every text it shows is printed, every question answered OK.
class PrintingDisplay : public C_KTDisplay {
public:
    void SetText(const std::string& text) override { Say("display: " + Latin1ToUtf8(text)); }
    void SetOkText(const std::string&) override {}
    void EnableOk() override {}
    void DisableOk() override {}
    void EnableCancel() override {}
    void DisableCancel() override {}
    void ShowInput() override {}
    void HideInput() override {}
    int GetInputNumber() override { return 0; }
    void StartTimer(unsigned) override {}
    void PrepareWait() override {}
    int WaitFor(unsigned) override { return kOk; }
    void FinishWait() override {}
    void Hide() override {}
};

std::string Hex(const unsigned char* bytes, int count) {
    std::string text;
    char two[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += two;
    }
    return text;
}

struct Call {
    int errLen = 6;
    unsigned char err[6] = {};
    // "<step> <result>" and the error bytes when it failed; true on success.
    bool Report(const std::string& step, int result) {
        Say(step + " " + std::to_string(result) + (result != 0 ? " " + Hex(err, errLen < 0 || errLen > 6 ? 0 : errLen) : ""));
        return result == 0;
    }
};

bool WriteFile(const std::string& path, const unsigned char* data, int length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), length);
    return static_cast<bool>(out);
}

class Signer {
public:
    bool Open() {
        char name[80] = {}, api[20] = {}, kt[20] = {}, vendor[80] = {};
        Call call;
        if (!call.Report("open", zka_sig_open(&ct_, name, api, kt, vendor, &call.errLen, call.err))) return false;
        Say(std::string("reader: ") + name);
        return true;
    }
    bool Init() {
        unsigned char efId[24], efGdo[12], keyFlag = 0;
        Call call;
        return call.Report("init", zka_sig_init_signature_application(ct_, &card_, efId, efGdo, &keyFlag, &call.errLen,
                                                                      call.err));
    }
    bool Certificate(const std::string& file) {
        std::vector<unsigned char> cert(4096);
        int length = static_cast<int>(cert.size());
        Call call;
        if (!call.Report("cert", zka_sig_read_certificate(card_, 0, &length, cert.data(), &call.errLen, call.err)))
            return false;
        Say("certificate 0: " + std::to_string(length) + " bytes");
        return WriteFile(file, cert.data(), length);
    }
    bool Sign(const std::string& document, const std::string& file) {
        std::ifstream in(document, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        unsigned char hash[CryptoPP::SHA256::DIGESTSIZE];
        CryptoPP::SHA256().CalculateDigest(hash, reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
        static constexpr char kOid[] = "1.2.840.113549.1.1.11";  // sha256WithRSAEncryption
        unsigned char signature[512];
        int length = sizeof signature;
        Call call;
        Say("sign: SHA-256 of " + std::to_string(text.size()) + " bytes; the PIN is asked on the reader");
        if (!call.Report("sign", zka_sig_digital_signature(card_, static_cast<int>(sizeof kOid - 1), kOid, sizeof hash,
                                                           hash, &length, signature, &call.errLen, call.err)))
            return false;
        Say("signature: " + std::to_string(length) + " bytes");
        return WriteFile(file, signature, length);
    }
    // Deciphers `text` enciphered for the card's decryption key; says only whether it came back whole.
    bool Decrypt(const std::string& text) {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSAES<CryptoPP::PKCS1v15>::Encryptor encryptor(
            CryptoPP::RSA::PublicKey(sim::SigCardPrivateKey(sim::SigCardKey::kDecryption)));
        std::vector<unsigned char> crypt(encryptor.CiphertextLength(text.size()));
        encryptor.Encrypt(rng, reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size(), crypt.data());
        unsigned char plain[512];
        int length = sizeof plain;
        Call call;
        Say("decrypt: the CSA password is asked on the reader");
        if (!call.Report("decrypt", zka_sig_decrypt(card_, static_cast<int>(crypt.size()), crypt.data(), &length, plain,
                                                    &call.errLen, call.err)))
            return false;
        const bool same = std::string(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(length)) == text;
        Say(same ? "plaintext: as enciphered" : "plaintext: differs");
        return same;
    }
    // The alphanumeric CSA password change: `old` answers the on-screen question.
    bool ChangeCsa(const std::string& old) {
        SetAskCsaPassword([old](std::string& password) {
            password = old;
            return true;
        });
        Call call;
        Say("csa: the new password is asked on the reader");
        return call.Report("csa", zka_sig_change_alphanum_CSA_password(card_, &call.errLen, call.err));
    }
    bool Close() {
        Call call;
        return call.Report("close", zka_sig_close(ct_, &call.errLen, call.err));
    }

private:
    int ct_ = 0;
    int card_ = 0;
};

// A wait for the card to leave the configured reader, on a thread of its own, until it is cancelled.
class Watch {
public:
    ~Watch() { Stop(); }
    bool Start() {
        reader_ = C_ZkaSigConfig::Instance().KtName();
        thread_ = std::thread([this] {
            Call call;
            int event = 0;
            const int result = zka_sig_wait_reader_event(reader_.c_str(), 0, &event, &call.errLen, call.err);
            call.Report("watch", result);
            done_ = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!CardEventWaitRuns(reader_)) {
            if (done_ || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Say("watching");
        return true;
    }
    // Cancels until the wait has ended (a cancel that comes between two of its calls is kept).
    bool Stop() {
        if (!thread_.joinable()) return false;
        while (!done_) {
            Call call;
            zka_sig_cancel_wait_reader_event(reader_.c_str(), &call.errLen, call.err);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
        return true;
    }

private:
    std::string reader_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

bool Hold(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Say("hold");
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    if (args.size() >= 2 && args[0] == "--report") {
        gReport = std::fopen(args[1].c_str(), "a");
        args.erase(args.begin(), args.begin() + 2);
    }
    SetKtDisplayFactory([] { return std::make_unique<PrintingDisplay>(); });
    ZkaSigLibraryLoad();
    Signer signer;
    Watch watch;
    bool ok = true;
    for (std::size_t i = 0; ok && i < args.size(); ++i) {
        const auto& step = args[i];
        const bool hasOne = i + 1 < args.size(), hasTwo = i + 2 < args.size();
        if (step == "open") {
            ok = signer.Open();
        } else if (step == "init") {
            ok = signer.Init();
        } else if (step == "cert" && hasOne) {
            ok = signer.Certificate(args[++i]);
        } else if (step == "sign" && hasTwo) {
            ok = signer.Sign(args[i + 1], args[i + 2]);
            i += 2;
        } else if (step == "decrypt" && hasOne) {
            ok = signer.Decrypt(args[++i]);
        } else if (step == "csa" && hasOne) {
            ok = signer.ChangeCsa(args[++i]);
        } else if (step == "hold" && hasOne) {
            ok = Hold(args[++i]);
        } else if (step == "close") {
            ok = signer.Close();
        } else if (step == "watch") {
            ok = watch.Start();
        } else if (step == "unwatch") {
            ok = watch.Stop();
        } else {
            Say("unknown step " + step);
            ok = false;
        }
    }
    watch.Stop();
    ZkaSigLibraryUnload();
    if (gReport != nullptr) std::fclose(gReport);
    return ok ? 0 : 1;
}
