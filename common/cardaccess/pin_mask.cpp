/*
 * Writes card commands and answers as hex text, with PIN bytes and deciphered data starred out.
 * MaskedCommandHex takes its starting point from MaskedFrom, which relies on CarriesPinData;
 * MaskedAnswerHex decides by the command that led to the answer.
 */
#include "common/cardaccess/pin_mask.h"

#include <cstdio>

namespace {

// Header bytes (CLA INS P1 P2 Lc) that stay readable.
constexpr DWORD kHeaderLength = 5;

}  // namespace

bool CarriesPinData(const BYTE* command, DWORD length) {
    if (command == nullptr || length < 2) return false;
    const BYTE cla = command[0], ins = command[1];
    // Terminal commands: PERFORM and MODIFY VERIFICATION.
    if (cla == 0x20 && (ins == 0x18 || ins == 0x19)) return true;
    // Card commands of any class: VERIFY (both INS), CHANGE REFERENCE DATA, RESET RETRY COUNTER.
    return ins == 0x20 || ins == 0x21 || ins == 0x24 || ins == 0x2C;
}

DWORD MaskedFrom(const BYTE* command, DWORD length) {
    if (!CarriesPinData(command, length)) return length;
    // A command shorter than its header has no body: 00 20 00 gives 3, so nothing is starred.
    return length < kHeaderLength ? length : kHeaderLength;
}

std::string MaskedCommandHex(const BYTE* command, DWORD length) {
    DWORD from = MaskedFrom(command, length);
    std::string text;
    char two[4];
    for (DWORD i = 0; i < from; ++i) {
        std::snprintf(two, sizeof two, "%02X ", command[i]);
        text += two;
    }
    for (DWORD i = from; i < length; ++i) text += "** ";
    return text;
}

bool AnswersSecret(const BYTE* command, DWORD length) {
    return command != nullptr && length >= 4 && command[1] == 0x2A && command[2] == 0x80 && command[3] == 0x86;
}

std::string MaskedAnswerHex(const BYTE* command, DWORD commandLength, const BYTE* answer, DWORD answerLength) {
    // Of 10 answer bytes the first 8 are masked. Two bytes or fewer are only a status word and
    // stay readable.
    const DWORD masked = AnswersSecret(command, commandLength) && answerLength > 2 ? answerLength - 2 : 0;
    std::string text;
    char two[4];
    for (DWORD i = 0; i < answerLength; ++i) {
        std::snprintf(two, sizeof two, "%02X ", answer[i]);
        text += i < masked ? "** " : two;
    }
    return text;
}
