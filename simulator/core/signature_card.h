// The simulated signature card: a T=1 card with a master file (identification, CSA password and
// its counters, CV certificate), the signature application D2 76 00 00 66 01 (card data, PIN,
// keys, certificates, key usage counters, display message) and the notepad application, answering
// ISO 7816-4/-8 commands: files, PIN and password, hashing, signatures, decipher, client/server
// and device authentication and the CSA password reset. Real RSA-2048 keys, fixed in the sources.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/core/card_hash.h"
#include "simulator/core/sig_card_keys.h"
#include "simulator/core/sig_card_secure_messaging.h"
#include "simulator/core/sim_card.h"
#include "simulator/core/sim_test_ca.h"
#include "simulator/core/signature_card_options.h"

namespace sim {

class SignatureCard final : public SimCard {
public:
    // Key references of the security environments.
    static constexpr std::uint8_t kAuthKeyRef = 0x82;
    static constexpr std::uint8_t kDecryptKeyRef = 0x83;
    static constexpr std::uint8_t kSignKeyRef = 0x84;
    static constexpr std::uint8_t kDeviceKeyRef = 0x05;
    static constexpr std::uint8_t kPinRef = 0x81;
    static constexpr std::uint8_t kCsaRef = 0x03;

    static const Bytes kSignatureAid;
    static const Bytes kNotepadAid;
    // The 16-byte key of the CSA password reset MAC (in EF 0012 of the master file).
    static const Bytes kCsaResetKey;
    // The card serial (10 bytes, EF.GDO) and the CV holder reference (00 00 and the serial).
    static const Bytes kSerial;
    static Bytes HolderReference();

    explicit SignatureCard(SignatureCardOptions options = {});
    ~SignatureCard() override;

    std::string Kind() const override { return "signature"; }
    Bytes Atr() const override;
    bool IsProcessorCard() const override { return true; }
    void PowerOn() override;
    void PowerOff() override;
    Bytes Transmit(std::span<const std::uint8_t> command) override;
    std::string State() const override;

    const SignatureCardOptions& Options() const { return options_; }
    // The card's X.509 certificates as personalised (0 to 5, empty for none).
    Bytes Certificate(int number) const;
    // The public keys, for tests that verify what the card did.
    static CryptoPP::RSA::PublicKey PublicKey(SigCardKey key) { return CryptoPP::RSA::PublicKey(SigCardPrivateKey(key)); }
    const CryptoPP::RSA::PrivateKey& DecryptionKey() const;

    // The MAC of the CSA password reset over a challenge: AES-CMAC, first 8 bytes.
    static Bytes CsaResetMac(std::span<const std::uint8_t> challenge);

    // One file of the card. Access: who may read and who may update it.
    struct File {
        enum class Type { kDf, kTransparent, kFixedRecords, kVariableRecords };
        enum Access { kFree, kAfterPin, kAfterCsa, kNever };

        Type type = Type::kTransparent;
        std::uint16_t fid = 0;
        std::uint8_t sfi = 0;  // 0: none
        Bytes aid;             // DFs
        Bytes data;            // transparent EFs, at their allocated size
        std::vector<Bytes> records;
        std::size_t maxRecord = 0;  // variable records: the longest one
        Access read = kFree;
        Access update = kNever;
        File* parent = nullptr;
        std::vector<std::unique_ptr<File>> children;

        bool IsDf() const { return type == Type::kDf; }
        bool HasRecords() const { return type == Type::kFixedRecords || type == Type::kVariableRecords; }
    };

private:
    struct StoredHash {
        CardHash::Algorithm algorithm;
        Bytes value;
    };

    // The shortest new PIN and CSA password the card takes (the length classes it announces).
    std::size_t PinMinimum() const { return std::min<std::size_t>(6, options_.pin.size()); }
    std::size_t CsaMinimum() const { return std::min<std::size_t>(5, options_.csaPassword.size()); }
    Bytes Dispatch(std::span<const std::uint8_t> command);
    // A command of class 0C or 08: file selection, reading and updating under secure messaging.
    Bytes SecuredCommand(const CommandApdu& secured);
    void Personalise();
    void ResetVolatile();
    void SyncCounters();
    File* AddFile(File& parent, std::unique_ptr<File> file);

    // Files.
    Bytes Select(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    File* ByShortId(std::uint8_t sfi);
    Bytes ReadBinary(std::uint8_t p1, std::uint8_t p2, std::optional<std::uint32_t> le);
    Bytes UpdateBinary(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes ReadRecord(std::uint8_t p1, std::uint8_t p2, std::optional<std::uint32_t> le);
    Bytes UpdateRecord(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes SearchRecord(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    File* RecordFile(std::uint8_t p2, std::uint16_t& status);
    bool Allowed(File::Access access) const;
    Bytes GetData(std::uint8_t p1, std::uint8_t p2);
    Bytes KeyInfo(std::uint8_t p1, std::uint8_t p2);

    // PIN and password.
    Bytes Verify(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes ChangeReferenceData(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes ResetRetryCounter(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes WrongSecret(int& tries);

    // Security environments and operations.
    Bytes ManageSecurityEnvironment(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes PerformSecurityOperation(std::uint8_t cla, std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes Hash(bool chained, const Bytes& data);
    Bytes ComputeSignature();
    Bytes Decipher(const Bytes& data);
    Bytes VerifyCertificate(bool chained, const Bytes& data);
    Bytes InternalAuthenticate(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes ExternalAuthenticate(std::uint8_t p1, std::uint8_t p2, const Bytes& data);
    Bytes GetChallenge(std::uint8_t p1, std::uint8_t p2, std::optional<std::uint32_t> le);

    SignatureCardOptions options_;
    std::unique_ptr<File> mf_;
    File* currentDf_ = nullptr;
    File* currentEf_ = nullptr;
    File* signatureDf_ = nullptr;
    File* csaCounters_ = nullptr;    // EF 0016 of the master file
    File* pinCounters_ = nullptr;    // EF 0016 of the signature application
    File* keyRecords_ = nullptr;     // EF 0013
    std::array<Bytes, 6> certificates_;
    bool powered_ = false;

    // Kept across resets: secrets, retry counters, usage counters.
    std::string pin_, csa_;
    std::vector<std::string> resetCodes_;
    int pinTries_ = 0, csaTries_ = 0;
    std::vector<int> resetTries_;
    std::array<std::uint32_t, 3> keyUsage_{};
    std::uint32_t signatureCount_ = 0;
    std::uint8_t csaCounterRecord_ = 1;

    // Lost with every reset.
    int se_ = 1;
    bool pinVerified_ = false;
    int signaturesLeft_ = 0;
    bool csaVerified_ = false;
    std::optional<CardHash::Algorithm> hashTemplate_;
    std::optional<std::uint8_t> signatureAlgorithm_;
    std::optional<std::uint8_t> authSelector_;
    std::optional<std::uint8_t> decipherKey_;
    std::optional<StoredHash> hash_;
    std::unique_ptr<CardHash> hashChain_;
    std::optional<Bytes> certificateChain_;
    bool caSelected_ = false;
    std::vector<CvCertificate> terminalCertificates_;
    std::optional<std::size_t> deviceTerminal_;  // index into terminalCertificates_
    std::optional<Bytes> challenge_;
    SigCardSecureMessaging secureMessaging_;
    bool terminalAuthenticated_ = false;
    bool csaResetAuthorised_ = false;
};

}  // namespace sim
