// The card terminal's command set on the wire: the KT command numbers and the framing of a KtCommand
// (number, two length bytes high first, data). Not the parsing of its answers (kt_response.h).
#pragma once

#include <cstdint>

#include "quillet/base/zka_sig_result.h"

inline constexpr std::uint8_t kKtInitSignatureApplication = 1;
inline constexpr std::uint8_t kKtEjectCard = 2;
inline constexpr std::uint8_t kKtAlive = 3;
inline constexpr std::uint8_t kKtDigitalSignature = 4;
inline constexpr std::uint8_t kKtLoadCertificate = 5;
inline constexpr std::uint8_t kKtLoadCertificateReference = 6;
inline constexpr std::uint8_t kKtReadDisplayMessage = 7;
inline constexpr std::uint8_t kKtChangeDisplayMessage = 8;
inline constexpr std::uint8_t kKtChangeSignaturePin = 9;
inline constexpr std::uint8_t kKtResetSignaturePin = 10;
inline constexpr std::uint8_t kKtVerifyCsaPassword = 11;
inline constexpr std::uint8_t kKtChangeCsaPassword = 12;
inline constexpr std::uint8_t kKtResetCsaPassword = 13;
inline constexpr std::uint8_t kKtTransparentCmd = 14;
inline constexpr std::uint8_t kKtCardAvailable = 15;
inline constexpr std::uint8_t kKtRequestCard = 80;
inline constexpr std::uint8_t kKtResetSignatureCard = 253;
inline constexpr std::uint8_t kKtOpen = 254;
inline constexpr std::uint8_t kKtClose = 255;

// The largest command data the terminal takes.
inline constexpr std::size_t kKtMaxCommandData = 8192;

// The framed command. Data longer than two length bytes can say is refused with 3, 00 02.
ByteString KtCommand(std::uint8_t number, const ByteString& data);
