// The emulated card terminal end to end: the exports over the product's transport, through the
// pass-through test reader with the simulated signature card, the PIN typed on the reader's keypad
// while the call blocks, the virtual display answered by a scripted one (or none: no desktop).
#include <gtest/gtest.h>

#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <future>
#include <thread>

#include "quillet/base/ber_tlv_reader.h"
#include "quillet/base/byte_string.h"
#include "quillet/kt/kt_command.h"
#include "quillet/emulator/kt_pcsc_pp_transport.h"
#include "testing/quillet/quillet_fixture.h"
#include "testing/quillet/screen_user.h"
#include "testing/quillet/scripted_display.h"
#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "platform/ui/messages.h"
#include "platform/ui/ui_thread.h"
#include "simulator/core/signature_card.h"
#include "testing/child_process.h"
#include "testing/chosen_signature_reader.h"
#include "testing/ctapi_reader_fixture.h"

namespace quillet_testing {
namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr char kSha256WithRsa[] = "1.2.840.113549.1.1.11";

const unsigned char* U(const ByteString& bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

ByteString Sha256(const ByteString& message) {
    ByteString out(CryptoPP::SHA256::DIGESTSIZE, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(out.data()), U(message), message.size());
    return out;
}

// An X.509 certificate's key: the seventh field of its TBS part.
CryptoPP::RSA::PublicKey KeyOfCertificate(const ByteString& der) {
    const auto inner = [](const ByteString& data) {
        C_BerTlvReader reader(data);
        C_BerTlvElement element;
        return reader.FindTag(Hex("30"), element) ? element.value : ByteString();
    };
    C_BerTlvReader tbs(inner(inner(der)));
    C_BerTlvElement field;
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(tbs.Next(field));
    CryptoPP::RSA::PublicKey key;
    CryptoPP::StringSource source(U(field.whole), field.whole.size(), true);
    key.Load(source);
    return key;
}

class KtEmulatorTest : public QuilletTest {
protected:
    void SetUp() override {
        QuilletTest::SetUp();
        if (Keyboard() && reader_->Served()) GTEST_SKIP() << "the service serves no keyboard reader";
        ASSERT_EQ(reader_->Start(Keyboard()), "");
        ZkaSigLibraryUnload();
        WriteConf(ConfText(reader_->Name()));
        ZkaSigLibraryLoad();
        // The product's transport with its emulated terminal, by default as on a machine without a
        // desktop (the fixture's dialog driver would otherwise give it an offscreen one).
        SetKtTransportFactory(nullptr);
        noDesktop_.emplace();
    }
    void TearDown() override {
        noDesktop_.reset();
        QuilletTest::TearDown();
    }

    // Inserts the signature card, opens the reader and the application; the card handle.
    int Start(const std::string& options = {}) {
        EXPECT_EQ(reader_->Insert(KvCtApiCard::kSignature, options), 0u);
        Open();
        return Init();
    }
    int Init(Outcome* outcome = nullptr) {
        Outcome o;
        int card = 0;
        unsigned char efId[24], efGdo[12], keyFlag = 0;
        o.code = zka_sig_init_signature_application(1, &card, efId, efGdo, &keyFlag, &o.errLen, o.err);
        if (outcome != nullptr) *outcome = o;
        return card;
    }

    // Runs `call` on another thread and types each entry on the keypad as the reader comes to wait
    // for one ("timeout" ends the entry as timed out).
    int WithKeys(std::function<int()> call, const std::vector<std::string>& entries) {
        auto result = std::async(std::launch::async, std::move(call));
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        for (const std::string& keys : entries) {
            while (!reader_->ExchangePending() && result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            if (!reader_->ExchangePending()) break;
            ++prompts_;
            const std::uint32_t sent = reader_->Counts().terminalCommands;
            EXPECT_EQ(keys == "timeout" ? reader_->TimeOutEntry() : reader_->Keys(keys), 0u);
            // The entry ended once the reader no longer waits, or already waits in the next one.
            while (reader_->ExchangePending() && reader_->Counts().terminalCommands == sent &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (result.wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the call still waits";
            reader_->TimeOutEntry();
            std::abort();
        }
        return result.get();
    }

    Outcome Sign(int card, const ByteString& hash, ByteString& signature, const std::vector<std::string>& entries) {
        Outcome o;
        unsigned char sig[512];
        int sigLen = sizeof sig;
        o.code = WithKeys(
            [&] {
                return zka_sig_digital_signature(card, static_cast<int>(std::strlen(kSha256WithRsa)), kSha256WithRsa,
                                                 static_cast<int>(hash.size()), U(hash), &sigLen, sig, &o.errLen, o.err);
            },
            entries);
        signature.assign(reinterpret_cast<char*>(sig), o.code == 0 ? static_cast<std::size_t>(sigLen) : 0);
        return o;
    }

    ByteString Certificate(int card, int number) {
        std::vector<unsigned char> cert(4096);
        int len = static_cast<int>(cert.size());
        Outcome o;
        EXPECT_EQ(zka_sig_read_certificate(card, number, &len, cert.data(), &o.errLen, o.err), 0);
        return ByteString(reinterpret_cast<char*>(cert.data()), static_cast<std::size_t>(len));
    }

    // The user at the on-screen display while `call` runs on another thread: each question the display
    // comes forward with is answered with the next of `answers` (true: OK, false: cancel; OK once they
    // are used up), and its display line recorded in `seen`.
    int AtTheScreen(std::function<int()> call, std::vector<bool> answers, std::vector<std::string>& seen) {
        auto result = std::async(std::launch::async, std::move(call));
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        ScreenAnswers screen;
        screen.answers = std::move(answers);
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            platform::ui::CallOnUiThread([&] { screen.Look(); });
            // The test's own thread may be the UI thread: its events run while it looks.
            if (platform::ui::IsUiThread()) {
                platform::ui::WaitForMessages(5);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        if (result.wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the call still waits";
            std::abort();
        }
        seen = screen.seen;
        return result.get();
    }

    virtual bool Keyboard() const { return false; }

    // The pass-through test reader's own controls, where the test runs on it.
    testing_support::CtApiReader& Driver() { return dynamic_cast<testing_support::CtApiReader&>(*reader_); }

    std::unique_ptr<testing_support::SignatureTestReader> reader_ = testing_support::MakeSignatureTestReader(root());
    int prompts_ = 0;
    std::optional<NoDesktop> noDesktop_;
};

// The keyboard reader takes the PIN-pad commands without their length limits.
class KtKeyboardEmulatorTest : public KtEmulatorTest {
protected:
    bool Keyboard() const override { return true; }
};

TEST_F(KtKeyboardEmulatorTest, ASignatureWithThePinTypedOnTheKeyboardReader) {
    ScriptedDisplay display;
    ASSERT_NE(reader_->Name().find("Keyboard"), std::string::npos);
    const int card = Start();
    ASSERT_GT(card, 0);
    Driver().TakeExchanges();
    ByteString signature;
    const Outcome o = Sign(card, Sha256("from the keyboard"), signature, {"123456o"});
    EXPECT_EQ(o.code, 0) << o.Err();
    bool sawEntry = false;
    for (const std::string& exchange : Driver().TakeExchanges()) {
        if (exchange.size() < 4 || exchange.compare(2, 2, Hex("20 18")) != 0) continue;
        sawEntry = true;
        EXPECT_EQ(exchange.size(), 2u + 59) << "the keyboard form";
    }
    EXPECT_TRUE(sawEntry);
}

TEST_F(KtEmulatorTest, TheCardDataAreReadOnceAndThenServedFromTheBlock) {
    const int card = Start();
    ASSERT_GT(card, 0);
    const auto before = reader_->Counts();
    Outcome o;
    ASSERT_EQ(zka_sig_fini_signature_application(card, &o.errLen, o.err), 0);
    const int again = Init(&o);
    EXPECT_EQ(o.code, 0);
    EXPECT_GT(again, 0);
    EXPECT_EQ(reader_->Counts().cardCommands, before.cardCommands) << "no card command for the second init";
}

TEST_F(KtEmulatorTest, ASecondProcessIsAnsweredFromTheBlock) {
    ASSERT_GT(Start(), 0);
    // The reader is this process's alone while it has it open.
    Outcome closed;
    ASSERT_EQ(zka_sig_close(1, &closed.errLen, closed.err), 0);
    const auto before = reader_->Counts();
    testing_support::ChildProcess second("quillet_pcsc_worker", {"init", reader_->Name()});
    EXPECT_EQ(second.Wait(), 0u);
    EXPECT_EQ(reader_->Counts().cardCommands, before.cardCommands) << "no card command for the other process's init";
}

TEST_F(KtEmulatorTest, ASha256SignatureWithThePinTypedOnTheKeypadVerifiesWithCertificateZero) {
    ScriptedDisplay display;
    const int card = Start();
    ASSERT_GT(card, 0);
    const auto key = KeyOfCertificate(Certificate(card, 0));
    const ByteString message = "Ueberweisung 100 EUR an Kavira";
    ByteString signature;
    const Outcome o = Sign(card, Sha256(message), signature, {"123456o"});
    ASSERT_EQ(o.code, 0) << o.Err();
    EXPECT_EQ(prompts_, 1);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(key);
    EXPECT_TRUE(verifier.VerifyMessage(U(message), message.size(), U(signature), signature.size()));
    EXPECT_EQ(display.Shown("PIN OK!"), 1);

    // The same verdict from openssl, with the certificate as the API gave it.
    const auto write = [&](const char* name, const ByteString& bytes) {
        std::ofstream(root() / name, std::ios::binary) << bytes;
        return "'" + (root() / name).string() + "'";
    };
    const std::string certificate = write("cert0.der", Certificate(card, 0));
    const std::string signed_ = write("message.txt", message);
    const std::string signatureFile = write("signature.bin", signature);
    const std::string publicKey = "'" + (root() / "key.pem").string() + "'";
    ASSERT_EQ(std::system(("openssl x509 -inform DER -in " + certificate + " -pubkey -noout > " + publicKey).c_str()), 0);
    EXPECT_EQ(std::system(("openssl dgst -sha256 -verify " + publicKey + " -signature " + signatureFile + " " + signed_ +
                           " > /dev/null")
                              .c_str()),
              0);
}

TEST_F(KtEmulatorTest, WrongPinCancelTimeOutAndABlockedPin) {
    struct Case {
        const char* what;
        std::string options;
        std::vector<std::string> entries;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {"wrong, then right", "", {"111111o", "123456o"}, 0, ""},
        {"cancelled on the keypad", "", {"12c"}, 4, "00 01 02 09 00 00"},
        {"timed out on the keypad", "", {"timeout"}, 4, "00 01 02 08 00 00"},
        {"wrong with the last try", "tries=1", {"111111o"}, 4, "00 01 01 14 63 C0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDisplay display;
        const int card = Start(c.options);
        ASSERT_GT(card, 0);
        ByteString signature;
        const Outcome o = Sign(card, Sha256("x"), signature, c.entries);
        EXPECT_EQ(o.code, c.code);
        if (c.code != 0) {
            EXPECT_EQ(o.Err(), c.err);
        }
        ASSERT_EQ(reader_->Remove(), 0u);
        Outcome closed;
        zka_sig_close(1, &closed.errLen, closed.err);
    }
}

TEST_F(KtEmulatorTest, OnePinEntryServesTheCardsSignaturesPerEntryOnlyWithADisplay) {
    for (const bool desktop : {true, false}) {
        SCOPED_TRACE(desktop ? "with a display" : "without a desktop");
        std::optional<ScriptedDisplay> display;
        if (desktop) display.emplace();
        const int card = Start("sigs=5");
        ASSERT_GT(card, 0);
        prompts_ = 0;
        for (int i = 0; i < 6; ++i) {
            ByteString signature;
            EXPECT_EQ(Sign(card, Sha256(std::to_string(i)), signature, {"123456o"}).code, 0) << i;
        }
        EXPECT_EQ(prompts_, desktop ? 2 : 6) << "five per entry with a display; each one asks without";
        ASSERT_EQ(reader_->Remove(), 0u);
        Outcome closed;
        zka_sig_close(1, &closed.errLen, closed.err);
    }
}

TEST_F(KtEmulatorTest, CardAvailableOnAMemoryCardNamesTheRefusedSelect) {
    if (reader_->Served()) GTEST_SKIP() << "powers the card down with the test reader's control";
    ASSERT_EQ(reader_->Insert(KvCtApiCard::kMemory), 0u);
    Open();
    // Not active: the terminal resets it and the memory card answers 90 00.
    ASSERT_EQ(Driver().PowerDown(), 0u);
    Outcome o;
    o.code = zka_sig_card_available(1, &o.errLen, o.err);
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(o.Err(), "00 A4 00 0C 6A 82");
}

TEST_F(KtEmulatorTest, CardDataFilesUpToTheirLimit) {
    struct Case {
        int size;
        int code;
        std::string err;
    };
    for (const Case& c : {Case{7100, 0, ""}, Case{7168, 4, "00 01 02 00 00 02"}}) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(reader_->Insert(KvCtApiCard::kSignature, "carddata=" + std::to_string(c.size)), 0u);
        Open();
        Outcome o;
        const int card = Init(&o);
        EXPECT_EQ(o.code, c.code);
        if (c.code == 0) {
            EXPECT_GT(card, 0);
            // Too long for the block: read from the card again.
            const auto before = reader_->Counts();
            EXPECT_EQ(zka_sig_fini_signature_application(card, &o.errLen, o.err), 0);
            Init(&o);
            EXPECT_EQ(o.code, 0);
            EXPECT_GT(reader_->Counts().cardCommands, before.cardCommands);
        } else {
            EXPECT_EQ(o.Err(), c.err);
        }
        ASSERT_EQ(reader_->Remove(), 0u);
        zka_sig_close(1, &o.errLen, o.err);
    }
}

}  // namespace
}  // namespace quillet_testing

namespace quillet_testing {
namespace {

// The terminal itself, without the API above it: what its card-command filter lets through and what
// a certificate batch allows.
class KtTerminalTest : public KtEmulatorTest {
protected:
    void SetUp() override {
        KtEmulatorTest::SetUp();
        ASSERT_EQ(reader_->Insert(KvCtApiCard::kSignature), 0u);
        terminal_.emplace(reader_->Name());
        terminal_->Open();
        // As the command layer sends it: the reader's activation id is kept with the card data.
        const ByteString answer = terminal_->TransmitKtCommand(KtCommand(1, {}));
        ASSERT_GT(answer.size(), 6u);
        handle_ = answer.substr(2, 4);
    }
    void TearDown() override {
        terminal_.reset();
        KtEmulatorTest::TearDown();
    }
    // The error block of a command, or "ok".
    std::string Run(std::uint8_t number, const ByteString& data) {
        ByteString answer;
        return terminal_->ExecuteKtCommand(number, data, 8194, answer) ? "ok" : HexOf(answer);
    }

    std::optional<C_KTPCSCPPTransport> terminal_;
    ByteString handle_;
};

TEST_F(KtTerminalTest, TheTransparentFilter) {
    struct Case {
        const char* apdu;
        const char* outcome;
    };
    const Case cases[] = {
        {"00 20 00 81 08 24 12 34 56 FF FF FF FF", "00 01 02 00 00 00"},  // VERIFY
        {"00 24 00 81 00", "00 01 02 00 00 00"},                          // CHANGE REFERENCE DATA
        {"00 2A 9E 9A 00", "00 01 02 00 00 00"},                          // COMPUTE DIGITAL SIGNATURE
        {"00 D6 00 00 01 00", "00 01 02 00 00 00"},                       // UPDATE BINARY
        {"00 2C 00 81 00", "00 01 02 00 00 00"},                          // RESET RETRY COUNTER
        {"E0 30 00 00 00", "00 01 02 00 00 00"},
        {"B0 32 00 00 00", "00 01 02 00 00 00"},
        {"0C 20 00 81 08 24 12 34 56 FF FF FF FF", "ok"},  // secure messaging goes to the card
        {"00 A4 04 0C 06 D2 76 00 00 66 01", "ok"},
        {"00 B0 00 00 05", "ok"},
        {"00 20 00", "00 01 02 00 00 00"},  // too short to be judged: refused
    };
    for (const Case& c : cases) EXPECT_EQ(Run(14, Hex(c.apdu)), c.outcome) << c.apdu;
}

TEST_F(KtTerminalTest, ACertificateBatchAllowsExactlyItsWrites) {
    ScriptedDisplay display;
    terminal_->Close();
    terminal_->Open();  // with the display that confirms the load
    const ByteString write = Hex("00 D6 00 00 02 30 82");
    ByteString batch = handle_ + Hex("C0 00 03");
    for (int i = 0; i < 3; ++i) batch += Hex("00 07") + write;
    EXPECT_EQ(Run(5, batch), "ok");
    EXPECT_EQ(display.Shown("Zertifikat laden erfolgreich!"), 1);
    EXPECT_EQ(Run(14, write), "00 01 02 00 00 00") << "a fourth write is filtered again";
    // Three allowed, then the batch's fourth sub-command is filtered.
    batch = handle_ + Hex("C0 00 03");
    for (int i = 0; i < 4; ++i) batch += Hex("00 07") + write;
    std::vector<std::string> outcomes = {Run(5, batch.substr(0, 7))};
    for (int i = 0; i < 4; ++i) outcomes.push_back(Run(14, write));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "ok", "ok", "00 01 02 00 00 00"}));
}

TEST_F(KtTerminalTest, WithoutADesktopConfirmationsEndAsCancelled) {
    EXPECT_EQ(Run(5, handle_ + Hex("C0 00 01")), "00 01 02 09 00 00");
    EXPECT_EQ(Run(8, handle_ + "Kavira  "), "00 01 02 09 00 00");
    EXPECT_EQ(Run(10, handle_), "00 01 02 09 00 00") << "the reset code's number cannot be asked";
    EXPECT_EQ(Run(3, handle_), "ok");
    EXPECT_EQ(Run(3, Hex("00 00 00 99")), "00 01 02 00 00 01");
}

}  // namespace
}  // namespace quillet_testing

namespace quillet_testing {
namespace {

TEST_F(KtEmulatorTest, PinAndPasswordChangesTypedOnTheKeypad) {
    ScriptedDisplay display;
    const int card = Start();
    ASSERT_GT(card, 0);
    struct Case {
        const char* what;
        int (*call)(int, int*, unsigned char*);
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"change the PIN", zka_sig_change_signature_PIN, {"123456o654321o654321o"}},
        {"reset it with code 0 (6 refused first)", zka_sig_reset_signature_PIN, {"12345678o123456o123456o"}},
        {"verify the CSA password", zka_sig_verify_CSA_password, {"12345o"}},
        {"change the CSA password", zka_sig_change_CSA_password, {"12345o54321o54321o"}},
    };
    display.Numbers({6, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o;
        o.code = WithKeys([&] { return c.call(card, &o.errLen, o.err); }, c.entries);
        EXPECT_EQ(o.code, 0) << o.Err();
    }
    EXPECT_EQ(display.Shown("Nummer falsch. Wiederholen!"), 1);
    // The alphanumeric change asks for the old password on the screen first: no dialog answers here.
    Outcome alphanumeric;
    alphanumeric.code = zka_sig_change_alphanum_CSA_password(card, &alphanumeric.errLen, alphanumeric.err);
    EXPECT_EQ(alphanumeric.code, 3);
    EXPECT_EQ(alphanumeric.Err(), "02 01");
    // The PIN set by the reset signs.
    ByteString signature;
    EXPECT_EQ(Sign(card, Sha256("after the reset"), signature, {"123456o"}).code, 0);
}

TEST_F(KtEmulatorTest, ADisplayMessageBehindThePinAsksForItAndLeavesTheSignatureCounter) {
    ScriptedDisplay display;
    const int card = Start("display=pin sigs=5");
    ASSERT_GT(card, 0);
    Outcome o;
    char message[8] = {};
    o.code = WithKeys([&] { return zka_sig_read_display_message(card, message, &o.errLen, o.err); }, {"123456o"});
    EXPECT_EQ(o.code, 0) << o.Err();
    EXPECT_EQ(prompts_, 1) << "the card refused the read (69 82): the PIN is asked for";
    EXPECT_EQ(std::string(message, 8), "Kavira  ");
    prompts_ = 0;
    ByteString signature;
    EXPECT_EQ(Sign(card, Sha256("two"), signature, {"123456o"}).code, 0);
    EXPECT_EQ(prompts_, 1) << "the forced entry gave no signatures";
}

}  // namespace
}  // namespace quillet_testing

namespace quillet_testing {
namespace {

TEST_F(KtEmulatorTest, TheDisplayMessageChangesOnlyWhenTheUserConfirms) {
    ScriptedDisplay display;
    const int card = Start();
    ASSERT_GT(card, 0);
    const auto change = [&](const char* text) {
        char message[8];
        std::memcpy(message, text, 8);
        Outcome o;
        // Writing the message needs the PIN on this card: typed when the reader asks for it.
        o.code = WithKeys([&] { return zka_sig_change_display_message(card, message, &o.errLen, o.err); }, {"123456o"});
        return o;
    };
    const auto read = [&] {
        char message[8] = {};
        Outcome o;
        EXPECT_EQ(zka_sig_read_display_message(card, message, &o.errLen, o.err), 0) << o.Err();
        return std::string(message, 8);
    };
    display.Answer({C_KTDisplay::kCancel});
    const Outcome cancelled = change("Neu 1234");
    EXPECT_EQ(cancelled.code, 4);
    EXPECT_EQ(cancelled.Err(), "00 01 02 09 00 00");
    EXPECT_EQ(read(), "Kavira  ");
    EXPECT_EQ(display.Shown("Neu 1234 * Display-Message \xE4ndern?->Ok"), 1);
    EXPECT_EQ(change("Neu 1234").code, 0);
    EXPECT_EQ(read(), "Neu 1234");
}

}  // namespace
}  // namespace quillet_testing

namespace quillet_testing {
namespace {

// The product's on-screen display, offscreen, answered by the user's clicks: the confirmations of a
// reference load and of the CSA password reset, as the terminal asks them.
TEST_F(KtEmulatorTest, OnTheScreenTheUserConfirmsAReferenceLoadAndACsaPasswordReset) {
    noDesktop_.reset();
    const int card = Start();
    ASSERT_GT(card, 0);

    const ByteString reference = Hex("00 D6 00 00 06 04 04 DE AD BE EF");
    const auto load = [&] {
        Outcome o;
        o.code = zka_sig_load_certificate_reference(card, 0, static_cast<int>(reference.size()), U(reference), &o.errLen,
                                                    o.err);
        return o.code == 0 ? std::string("ok") : std::to_string(o.code) + ": " + o.Err();
    };
    const auto readBack = [&] {
        unsigned char buffer[300];
        int length = sizeof buffer;
        Outcome o;
        EXPECT_EQ(zka_sig_read_certificate_reference(card, 0, &length, buffer, &o.errLen, o.err), 0) << o.Err();
        return HexOf(ByteString(reinterpret_cast<char*>(buffer), 6));
    };
    const std::string before = readBack();
    std::string outcome;
    std::vector<std::string> seen;
    AtTheScreen([&] { outcome = load(); return 0; }, {false}, seen);
    EXPECT_EQ(outcome, "4: 00 01 02 09 00 00") << "cancelled";
    EXPECT_EQ(seen, (std::vector<std::string>{"Zertifikatreferenz laden?->Ok", "Vorgang abgebrochen!"}));
    EXPECT_EQ(readBack(), before) << "nothing written without the user's OK";
    seen.clear();
    AtTheScreen([&] { outcome = load(); return 0; }, {true}, seen);
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(seen, (std::vector<std::string>{"Zertifikatreferenz laden?->Ok", "Referenz laden erfolgreich!"}));
    EXPECT_EQ(readBack(), "04 04 DE AD BE EF");

    // The reset: the MAC over the card's challenge, then the new password once the user agrees.
    for (const bool rightMac : {false, true}) {
        SCOPED_TRACE(rightMac ? "the card's MAC" : "a wrong MAC");
        unsigned char rnd[8] = {};
        Outcome o;
        ASSERT_EQ(zka_sig_reset_CSA_init(card, rnd, &o.errLen, o.err), 0) << o.Err();
        const auto mac = sim::SignatureCard::CsaResetMac(std::span<const std::uint8_t>(rnd, 8));
        ByteString reset = Hex("00 2C 01 03 08") + ByteString(mac.begin(), mac.end());
        if (!rightMac) reset.back() ^= 0x01;
        const ByteString fresh = Hex("00 2C 02 03 05") + "67890";
        seen.clear();
        o.code = AtTheScreen(
            [&] {
                return zka_sig_reset_CSA_password(card, static_cast<int>(reset.size()), U(reset),
                                                  static_cast<int>(fresh.size()), U(fresh), &o.errLen, o.err);
            },
            {}, seen);
        if (rightMac) {
            EXPECT_EQ(o.code, 0) << o.Err();
            EXPECT_EQ(seen, (std::vector<std::string>{"FBZ des CSA-PWD zur\xFC" "ckgesetzt",
                                                      "CSA-Passwort \xE4ndern?" "?->Ok", "Neues CSA-PWD eingetragen."}));
        } else {
            EXPECT_NE(o.code, 0);
            EXPECT_EQ(seen, std::vector<std::string>{"Systemfehler, Abbruch!"});
        }
    }
}

}  // namespace
}  // namespace quillet_testing
