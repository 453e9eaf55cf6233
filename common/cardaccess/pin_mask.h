// Which command bytes a log may not show: the bodies of VERIFY, CHANGE REFERENCE DATA, RESET RETRY
// COUNTER and the terminal's PERFORM and MODIFY VERIFICATION carry PINs or PIN-entry data. Every log
// line of the reader library and of the service that shows command bytes goes through here. And
// which answers a log may not show: a DECIPHER answers the plaintext.
#pragma once

#include <string>

#include "platform/base/win_types.h"

// True when the command's bytes from offset 5 on are PIN data.
bool CarriesPinData(const BYTE* command, DWORD length);
// The command as "%02X " text, with "** " for every masked byte.
std::string MaskedCommandHex(const BYTE* command, DWORD length);
// The first byte from which the command is masked (its length when nothing is).
DWORD MaskedFrom(const BYTE* command, DWORD length);
// True when the card's answer to the command is secret: DECIPHER (PERFORM SECURITY OPERATION with
// P1 P2 = 80 86, any class) answers the plaintext.
bool AnswersSecret(const BYTE* command, DWORD length);
// The answer as "%02X " text; after such a command its data shows as "** ", its status word (the
// last two bytes) stays readable.
std::string MaskedAnswerHex(const BYTE* command, DWORD commandLength, const BYTE* answer, DWORD answerLength);
