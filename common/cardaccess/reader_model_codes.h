// The model codes the reader classifier looks for in a reader's identification text (substring
// tests, case-sensitive). Configuration of the product line: a reader's firmware reports one of
// these in its manufacturer data; the simulator's readers use the same table.
#pragma once

#include <array>
#include <string_view>

namespace reader_model_codes {

inline constexpr std::string_view kTpxPlatform = "TPX";
inline constexpr std::string_view kClass1 = "CL1";
inline constexpr std::string_view kPinPad = "PP";
inline constexpr std::string_view kVinta = "VA";
inline constexpr std::string_view kBoxModel = "PALV";
// The TRX platform family, tested in three groups of 8, 8 and 5.
inline constexpr std::array<std::string_view, 21> kTrxFamily = {
    "TRX",  "TFX",  "TRXP", "TRXK", "TRXB", "TRXM", "TRXS", "TRXV",  //
    "TFXP", "TFXK", "TFXB", "TFXM", "TFXS", "TGX",  "TGXP", "TGXK",  //
    "TKX",  "TKXP", "TNX",  "TNXP", "TWX",
};

}  // namespace reader_model_codes
