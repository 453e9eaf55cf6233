// Detached program signatures: the certificate and signature layout, signing, and reading a signer
// identity back. The layout of "<program>.sig" (all lengths 2 bytes, big-endian):
//   "KVSG" 01 | serial | subject | issuer | signer key (32) | anchor's signature of the certificate (64)
//   | signer's signature of "KVSF" + SHA-512 of the program's bytes (64)
#include "platform/crypt/code_signature.h"

#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/base/unique_fd.h"
#include "platform/registry/scoped_key.h"

namespace platform {

namespace {

// Builds and checks detached signatures as a chain of two: the anchor signs a certificate that
// holds a signer's public key, and that signer signs a tagged SHA-512 of the program. Signing runs
// from MakeSignerCredentials through SignProgram, which copies the certificate part unchanged, to
// SignProgramFile, which puts the result beside the program. Checking runs from
// ProgramSignerIdentity, which gathers the program, the signature file and the registry's anchor,
// to CheckSignature, which verifies the certificate before the program. Both directions share the
// helpers that build the signed messages, so changing a message's layout invalidates signatures
// already made.
constexpr char kSignatureMagic[] = {'K', 'V', 'S', 'G', 1};
constexpr char kCredentialsMagic[] = {'K', 'V', 'S', 'K', 1};
// The two tags keep a signature over a certificate from passing as one over a program, since the
// signed messages differ in their first four bytes. As string literals they carry a fifth, zero
// byte, hence the "+ 4" wherever they are copied.
constexpr char kCertificateDomain[] = "KVSC";
constexpr char kFileDomain[] = "KVSF";
constexpr size_t kSignatureLength = 64;
// Enforced by Reader::Field, so it binds signing and checking alike: 1024 bytes are accepted and
// 1025 refused, although two length bytes could express up to 65535.
constexpr size_t kMaxField = 1024;

using Bytes = std::vector<std::uint8_t>;

// The high byte of the length goes first: a field of 300 bytes starts with 01 2C. Reader takes the
// field back only if it is within kMaxField.
void PutField(Bytes& out, std::span<const std::uint8_t> field) {
    out.push_back(static_cast<std::uint8_t>(field.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

// The span points into `text`, which must outlive it.
std::span<const std::uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the fields in order; fails at the first that does not fit.
class Reader {
public:
    // Nothing is copied: the spans handed out point into the caller's bytes, which must outlive
    // them.
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool Field(std::span<const std::uint8_t>& field) {
        // pos_ never passes the end, so the subtraction cannot wrap; adding a length to pos_
        // happens only after it is known to fit.
        if (data_.size() - pos_ < 2) return false;
        const size_t length = (size_t{data_[pos_]} << 8) | data_[pos_ + 1];
        // With 5 bytes left and a stated length of 4, only 5 - 2 = 3 remain and the read fails.
        // `field` and pos_ are then unchanged.
        if (length > kMaxField || data_.size() - pos_ - 2 < length) return false;
        field = data_.subspan(pos_ + 2, length);
        pos_ += 2 + length;
        return true;
    }
    bool Fixed(size_t length, std::span<const std::uint8_t>& out) {
        if (data_.size() - pos_ < length) return false;
        out = data_.subspan(pos_, length);
        pos_ += length;
        return true;
    }
    size_t Position() const { return pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    size_t pos_ = 0;
};

// What the anchor signs: the certificate's fields as they stand in the file.
Bytes CertificateMessage(std::span<const std::uint8_t> fields) {
    Bytes message(kCertificateDomain, kCertificateDomain + 4);
    message.insert(message.end(), fields.begin(), fields.end());
    return message;
}

// pread takes its own offset, so the hash covers the file from byte 0 and the descriptor's
// position is left alone. After a read error `message` is untouched; an empty file gives the
// digest of no bytes.
bool FileMessage(int fd, Bytes& message) {
    CryptoPP::SHA512 hash;
    std::uint8_t buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) return false;
        if (got == 0) break;
        hash.Update(buffer, static_cast<size_t>(got));
        offset += got;
    }
    // The message is 4 + 64 = 68 bytes, the digest written directly behind the tag.
    message.assign(kFileDomain, kFileDomain + 4);
    message.resize(4 + CryptoPP::SHA512::DIGESTSIZE);
    hash.Final(message.data() + 4);
    return true;
}

// Must give the same bytes as the descriptor form: SignProgram signs this one, while a check may
// rebuild the message through the other.
Bytes FileMessage(std::span<const std::uint8_t> program) {
    Bytes message(kFileDomain, kFileDomain + 4);
    message.resize(4 + CryptoPP::SHA512::DIGESTSIZE);
    CryptoPP::SHA512().CalculateDigest(message.data() + 4, program.data(), program.size());
    return message;
}

// `secret` must point to 32 bytes; the signer derives the public key from them. SignMessage asks
// for a generator, but an Ed25519 signature depends only on key and message.
Bytes Sign(const std::uint8_t* secret, std::span<const std::uint8_t> message) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::ed25519::Signer signer(secret);
    Bytes signature(signer.SignatureLength());
    signer.SignMessage(rng, message.data(), message.size(), signature.data());
    return signature;
}

bool Verify(const std::uint8_t* publicKey, std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) {
    CryptoPP::ed25519::Verifier verifier(publicKey);
    return verifier.VerifyMessage(message.data(), message.size(), sig.data(), sig.size());
}

Ed25519Key PublicOf(const CryptoPP::ed25519::Signer& signer) {
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    Ed25519Key out{};
    std::memcpy(out.data(), key.GetPublicKeyBytePtr(), out.size());
    return out;
}

bool ReadAll(int fd, Bytes& out) {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        // The largest well-formed signature file is 5 + 3 * (2 + 1024) + 32 + 64 + 64 = 3243
        // bytes, so this bound never refuses one and keeps an oversized file out of memory.
        if (out.size() + static_cast<size_t>(got) > 64 * 1024) return false;
        out.insert(out.end(), buffer, buffer + got);
    }
}

// A name is text without zero bytes or line breaks, and not empty.
bool ReadableName(std::span<const std::uint8_t> name) {
    if (name.empty()) return false;
    // Bytes above 0x7F pass, so names in UTF-8 are accepted.
    for (std::uint8_t c : name)
        if (c == 0 || c == '\n' || c == '\r') return false;
    return true;
}

}  // namespace

CodeSigningAnchor MakeCodeSigningAnchor() {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::ed25519::Signer signer(rng);
    CodeSigningAnchor anchor;
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    std::memcpy(anchor.secret.data(), key.GetPrivateKeyBytePtr(), anchor.secret.size());
    anchor.publicKey = PublicOf(signer);
    return anchor;
}

std::vector<std::uint8_t> MakeSignerCredentials(const Ed25519Key& anchorSecret, const SignerIdentity& identity) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::ed25519::Signer signer(rng);
    const auto& key = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    const Ed25519Key publicKey = PublicOf(signer);

    Bytes fields;
    PutField(fields, identity.serialNumber);
    PutField(fields, AsBytes(identity.subject));
    PutField(fields, AsBytes(identity.issuer));
    // The key has a fixed size and so carries no length, matching the Fixed(32) read on the other
    // side.
    fields.insert(fields.end(), publicKey.begin(), publicKey.end());
    const Bytes certificateSignature = Sign(anchorSecret.data(), CertificateMessage(fields));

    // Magic (5 bytes) and secret (32) come first, so the part that goes into signature files
    // starts at offset 37. The anchor's secret is used for signing only and is not stored here.
    Bytes credentials(std::begin(kCredentialsMagic), std::end(kCredentialsMagic));
    credentials.insert(credentials.end(), key.GetPrivateKeyBytePtr(), key.GetPrivateKeyBytePtr() + 32);
    credentials.insert(credentials.end(), fields.begin(), fields.end());
    credentials.insert(credentials.end(), certificateSignature.begin(), certificateSignature.end());
    return credentials;
}

std::vector<std::uint8_t> SignProgram(std::span<const std::uint8_t> credentials, std::span<const std::uint8_t> program) {
    constexpr size_t kHead = sizeof kCredentialsMagic;
    // The size is tested first, so memcmp and the secret's 32 bytes stay within the credentials.
    if (credentials.size() < kHead + 32 || std::memcmp(credentials.data(), kCredentialsMagic, kHead) != 0) return {};
    const std::uint8_t* secret = credentials.data() + kHead;
    // The certificate part as it follows the secret: it goes into the signature file unchanged.
    std::span<const std::uint8_t> certificate = credentials.subspan(kHead + 32);
    // Only the shape is checked here, and the fields read are discarded. Credentials from a
    // different anchor still sign; their signatures are refused later with kSignerNotTrusted.
    Reader check(certificate);
    std::span<const std::uint8_t> field;
    if (!check.Field(field) || !check.Field(field) || !check.Field(field) || !check.Fixed(32, field) ||
        !check.Fixed(kSignatureLength, field) || !check.AtEnd())
        return {};
    Bytes signature(std::begin(kSignatureMagic), std::end(kSignatureMagic));
    signature.insert(signature.end(), certificate.begin(), certificate.end());
    const Bytes fileSignature = Sign(secret, FileMessage(program));
    signature.insert(signature.end(), fileSignature.begin(), fileSignature.end());
    return signature;
}

bool SignProgramFile(std::span<const std::uint8_t> credentials, const std::string& programPath, std::string& why) {
    std::ifstream in(programPath, std::ios::binary);
    if (!in) {
        why = "cannot read " + programPath;
        return false;
    }
    const Bytes program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes signature = SignProgram(credentials, program);
    // Even an empty program yields a signature, so an empty result can only mean bad credentials.
    if (signature.empty()) {
        why = "the signer's credentials are malformed";
        return false;
    }
    const std::string target = programPath + kSignatureSuffix;
    // The rename replaces an older signature in one step. Both names lie in the same directory, as
    // rename cannot cross filesystems.
    const std::string temporary = target + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
        if (!out) {
            why = "cannot write " + temporary;
            return false;
        }
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        why = "cannot replace " + target;
        return false;
    }
    return true;
}

namespace {

// The checks of both forms; `fileMessage` hashes the program's bytes.
template <typename FileMessageFn>
DWORD CheckSignature(std::span<const std::uint8_t> signature, const Ed25519Key& anchor, SignerIdentity& identity,
                     FileMessageFn fileMessage) {
    constexpr size_t kHead = sizeof kSignatureMagic;
    if (signature.size() < kHead || std::memcmp(signature.data(), kSignatureMagic, kHead) != 0)
        return kSignatureNotQueried;
    Reader reader(signature.subspan(kHead));
    std::span<const std::uint8_t> serial, subject, issuer, signerKey, certificateSignature, fileSignature;
    if (!reader.Field(serial) || !reader.Field(subject) || !reader.Field(issuer) || !reader.Fixed(32, signerKey))
        return kSignerInfoUnreadable;
    // Counted from behind the magic, like the subspan it limits below. A 3-byte serial, 14-byte
    // subject and 11-byte issuer give 5 + 16 + 13 + 32 = 66.
    const size_t fieldsEnd = reader.Position();
    if (!reader.Fixed(kSignatureLength, certificateSignature) || !reader.Fixed(kSignatureLength, fileSignature) ||
        !reader.AtEnd())
        return kSignerInfoUnreadable;
    // Comes before any use of the names or the signer key, which mean nothing until the anchor's
    // signature over them holds.
    if (!Verify(anchor.data(), CertificateMessage(signature.subspan(kHead, fieldsEnd)), certificateSignature))
        return kSignerNotTrusted;
    if (!ReadableName(subject) || !ReadableName(issuer)) return kSignerNameUnreadable;
    Bytes message;
    // The program is hashed last, only for a certificate that has passed. A program that cannot be
    // read gives the same code as one that does not match.
    if (!fileMessage(message) || !Verify(signerKey.data(), message, fileSignature)) return kSignatureNotValid;
    // Filled only after every check, so on a nonzero code `identity` keeps what it held before.
    identity.serialNumber.assign(serial.begin(), serial.end());
    identity.subject.assign(subject.begin(), subject.end());
    identity.issuer.assign(issuer.begin(), issuer.end());
    return 0;
}

}  // namespace

DWORD ReadSignerIdentity(int programFd, std::span<const std::uint8_t> signature, const Ed25519Key& anchor,
                         SignerIdentity& identity) {
    return CheckSignature(signature, anchor, identity, [programFd](Bytes& message) {
        return FileMessage(programFd, message);
    });
}

DWORD ReadSignerIdentity(std::span<const std::uint8_t> program, std::span<const std::uint8_t> signature,
                         const Ed25519Key& anchor, SignerIdentity& identity) {
    return CheckSignature(signature, anchor, identity, [program](Bytes& message) {
        message = FileMessage(program);
        return true;
    });
}

bool ReadSignatureFile(const std::string& programPath, std::vector<std::uint8_t>& signature) {
    UniqueFd signatureFile(::open((programPath + kSignatureSuffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // ReadAll appends, so earlier contents have to go first.
    signature.clear();
    return signatureFile && ReadAll(signatureFile.Get(), signature);
}

bool ReadTrustAnchor(Ed25519Key& anchor) {
    ScopedKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTrustAnchorKey, 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (QueryRegistryValue(key.Get(), kTrustAnchorValue, type, data) != ERROR_SUCCESS) return false;
    // A value of another type or length counts as no anchor, and `anchor` stays as it was.
    if (type != REG_BINARY || data.size() != anchor.size()) return false;
    std::memcpy(anchor.data(), data.data(), anchor.size());
    return true;
}

LSTATUS WriteTrustAnchor(const Ed25519Key& anchor) {
    ScopedKey key;
    // Opens the key if it exists already, so setting the first anchor and replacing one take the
    // same path.
    LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTrustAnchorKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                     key.Out(), nullptr);
    if (result != ERROR_SUCCESS) return result;
    return RegSetValueExA(key.Get(), kTrustAnchorValue, 0, REG_BINARY, anchor.data(), static_cast<DWORD>(anchor.size()));
}

DWORD ProgramSignerIdentity(const std::string& programPath, SignerIdentity& identity, int programFd) {
    // Holds only a descriptor opened here; one passed in stays the caller's.
    UniqueFd own;
    if (programFd < 0) {
        own.Reset(::open(programPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!own) return kSignatureNotQueried;
        programFd = own.Get();
    }
    Bytes signature;
    // Looked for before the anchor, so an unsigned program reports kSignatureNotQueried even on a
    // machine that has no anchor.
    if (!ReadSignatureFile(programPath, signature)) return kSignatureNotQueried;
    Ed25519Key anchor{};
    if (!ReadTrustAnchor(anchor)) return kSignerNotTrusted;
    return ReadSignerIdentity(programFd, signature, anchor, identity);
}

}  // namespace platform
