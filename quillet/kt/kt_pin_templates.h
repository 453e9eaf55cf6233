// The five PIN-pad commands of the emulated card terminal: CT-BCS PERFORM or MODIFY VERIFICATION with
// a prompt for the reader's display and the card command into which the reader puts the digits typed
// on its keypad. A keyboard reader takes them without the object that sets the entry's length limits.
#pragma once

#include <cstdint>

#include "quillet/base/zka_sig_result.h"

enum class PinTemplate { kSignaturePin, kChangeSignaturePin, kResetSignaturePin, kChangeCsaPassword, kVerifyCsaPassword };

// `minimum` is the entry's least length (mm), `resetNumber` the reset code's number times 16 (rr).
ByteString PinPadCommand(PinTemplate kind, bool keyboard, std::uint8_t minimum, std::uint8_t resetNumber = 0);

// The change-CSA-password command with the old password appended for the card (00 and its bytes), its
// lengths grown to match.
void AppendOldPassword(ByteString& command, const ByteString& oldPassword);
