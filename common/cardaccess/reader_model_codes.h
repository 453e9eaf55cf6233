// The model codes the reader classifier looks for in a reader's identification text (substring
// tests, case-sensitive). Configuration of the product line: a reader's firmware reports one of
// these in its manufacturer data; the simulator's readers use the same table.
#pragma once

#include <array>
#include <string_view>

namespace reader_model_codes {

inline constexpr std::string_view kTpxPlatform = "TPX";
inline constexpr std::string_view kClass1 = "CL1";
// Platform tags, at positions 5 and 6 of the identification: the pin-pad platform and the vinta's.
inline constexpr std::string_view kPinPad = "PP";
inline constexpr std::string_view kEcPlatform = "EC";
// The vinta's code (its type field starts with the platform tag "EC").
inline constexpr std::string_view kVinta = "ECV";
inline constexpr std::string_view kBoxModel = "PALV";
// The models the reader registration names by their type field (positions 5 to 9, starting with the
// code): the secoder, the multifunction terminal, the TLS secoder, the wave model and the CT model.
inline constexpr std::string_view kSecoder = "SCDR";
inline constexpr std::string_view kMultifunction = "MFTM";
inline constexpr std::string_view kTlsSecoder = "SCTLS";
inline constexpr std::string_view kWave = "WAVE";
inline constexpr std::string_view kCtModel = "CTMD";
// The TRX platform family, tested in three groups of 8, 8 and 5; the last is its contactless member.
inline constexpr std::array<std::string_view, 21> kTrxFamily = {
    "TRX",  "TFX",  "TRXP", "TRXK", "TRXB", "TRXM", "TRXS", "TRXV",  //
    "TFXP", "TFXK", "TFXB", "TFXM", "TFXS", "TGX",  "TGXP", "TGXK",  //
    "TKX",  "TKXP", "TNX",  "TNXP", "TWX",
};

}  // namespace reader_model_codes
