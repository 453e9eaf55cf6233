// Turns an application's PIN structure (the verification or modification structure of the PC/SC
// part-10 features) into the reader's PERFORM or MODIFY VERIFICATION command for the CT-API
// pass-through. Builds bytes only; sending them and the PIN-entry state belong to the dispatcher.
#pragma once

#include <functional>
#include <string>

#include "common/data/mem_block.h"
#include "platform/base/win_types.h"

// Where the fields of the two structures lie; the APDU (abData) follows the header.
namespace pin_structure {
constexpr DWORD kVerifyHeader = 19;
constexpr DWORD kModifyHeader = 24;
// The APDU's length field of each structure (32-bit, low byte first).
constexpr DWORD kVerifyDataLength = 15;
constexpr DWORD kModifyDataLength = 20;
}  // namespace pin_structure

struct PinCommandOptions {
    // The call comes from a PIN_DIRECT feature: no dialog tag.
    bool internal = false;
    // In: the dialog tag went out already; out: it has now.
    bool dialogSettingSent = false;
    // ShowPvMvCcidDlg: the reader shows its own dialog (F0 02 01 01) instead of not (F0 02 00 00).
    bool showDialog = false;
    // The reader takes the PIN-length, message-index and message-count tags.
    bool pinLengthTag = true;
};

enum class PinCommandResult {
    kOk,
    // A coding the reader cannot take (the suite's error 1012).
    kNotSupported,
    // The structure is too short, its APDU lies outside it, or a length or position would not fit
    // the command's single-byte fields.
    kInvalid,
};

// The verification command (01 02 20 18 01 00 Lc ...) from a PIN_VERIFY_STRUCTURE; every log line
// goes to `log`. The APDU is logged masked.
PinCommandResult BuildVerifyCommand(const CMemBlock& structure, PinCommandOptions& options,
                                    const std::function<void(const std::string&)>& log, CMemBlock& command);
// The modification command (01 02 20 19 01 00 Lc ...) from a PIN_MODIFY_STRUCTURE.
PinCommandResult BuildModifyCommand(const CMemBlock& structure, PinCommandOptions& options,
                                    const std::function<void(const std::string&)>& log, CMemBlock& command);

// A structure as a log may show it: the header as is, the APDU masked where it carries PIN data.
std::string MaskedPinStructure(const CMemBlock& structure, DWORD header);
