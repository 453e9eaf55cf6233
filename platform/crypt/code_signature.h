// Code signatures of programs: a detached Ed25519 signature "<program>.sig" beside each program,
// made with a signer's key whose certificate (serial number, subject, issuer) the trust anchor signed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/win_types.h"
#include "platform/registry/registry.h"

namespace platform {

// Why a file has no signer identity (the suite's exception codes of the signer check).
inline constexpr DWORD kSignatureNotQueried = 10950;      // no signature file, or not one of ours
inline constexpr DWORD kSignerInfoUnreadable = 10951;     // the certificate part is malformed
inline constexpr DWORD kSignatureNotValid = 10952;        // the file's bytes do not match the signature
inline constexpr DWORD kSignerNotTrusted = 10953;         // the certificate is not the trust anchor's
inline constexpr DWORD kSignerNameUnreadable = 10954;     // subject or issuer is no readable name

// The trust anchor: an Ed25519 public key in HKLM (REG_BINARY, 32 bytes), which only privileged
// users can change.
inline constexpr char kTrustAnchorKey[] = "Software\\VARNOX\\Kavira Base Components\\CodeSigning";
inline constexpr char kTrustAnchorValue[] = "TrustAnchor";
inline constexpr char kSignatureSuffix[] = ".sig";

using Ed25519Key = std::array<std::uint8_t, 32>;

struct SignerIdentity {
    std::vector<std::uint8_t> serialNumber;
    std::string subject;
    std::string issuer;
    bool operator==(const SignerIdentity&) const = default;
};

struct CodeSigningAnchor {
    Ed25519Key secret{};
    Ed25519Key publicKey{};
};

// A fresh anchor key pair.
CodeSigningAnchor MakeCodeSigningAnchor();
// A fresh signer key with its certificate for `identity`, signed by the anchor: the credentials a
// signing step keeps (secret key included) and hands to SignProgram.
std::vector<std::uint8_t> MakeSignerCredentials(const Ed25519Key& anchorSecret, const SignerIdentity& identity);
// The detached signature of a program's bytes; empty when the credentials are malformed.
std::vector<std::uint8_t> SignProgram(std::span<const std::uint8_t> credentials, std::span<const std::uint8_t> program);
// Reads `programPath` and writes "<programPath>.sig"; false (with a reason) on any failure.
bool SignProgramFile(std::span<const std::uint8_t> credentials, const std::string& programPath, std::string& why);

// The signer of the program open at `programFd` (read from its start, whatever its offset), given
// its signature file's bytes and the anchor: 0 and `identity`, or one of the codes above.
DWORD ReadSignerIdentity(int programFd, std::span<const std::uint8_t> signature, const Ed25519Key& anchor,
                         SignerIdentity& identity);

// The same check over bytes a caller already holds (the very bytes it goes on to use).
DWORD ReadSignerIdentity(std::span<const std::uint8_t> program, std::span<const std::uint8_t> signature,
                         const Ed25519Key& anchor, SignerIdentity& identity);
// The signature file beside a program (a Linux path), "<program>.sig", not followed through a link.
bool ReadSignatureFile(const std::string& programPath, std::vector<std::uint8_t>& signature);

// The anchor of this machine; false when none is set (then nothing is trusted).
bool ReadTrustAnchor(Ed25519Key& anchor);
// Writes the anchor (a privileged user's step); the registry's result.
LSTATUS WriteTrustAnchor(const Ed25519Key& anchor);

// The signer of the program at `programPath`, with its signature file beside it and the machine's
// anchor. `programFd` >= 0: the program's bytes come from that descriptor, the signature file from
// beside the path.
DWORD ProgramSignerIdentity(const std::string& programPath, SignerIdentity& identity, int programFd = -1);

}  // namespace platform
