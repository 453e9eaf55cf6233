// The words of the prompt pipe as the prompt program reads them: classes, functions, the dialog
// messages they turn into, the reader id, the status and count carried in extra bytes, log texts.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

inline constexpr BYTE PP_CLASS_KEY = 0x10;
inline constexpr BYTE PP_CLASS_PV = 0x20;
inline constexpr BYTE PP_CLASS_MV = 0x30;
inline constexpr BYTE PP_CLASS_STACK_PIN = 0x80;
inline constexpr BYTE PP_CLASS_GENERAL = 0xF0;
inline constexpr BYTE PP_CLASS_SYSTEM = 0xFE;
inline constexpr BYTE PP_CLASS_NONE = 0xFF;

inline constexpr BYTE PP_FUNC_PV2_START = 1;
inline constexpr BYTE PP_FUNC_PV2_STOP = 2;
inline constexpr BYTE PP_FUNC_PV3_START = 3;
inline constexpr BYTE PP_FUNC_PV3_STOP = 4;
inline constexpr BYTE PP_FUNC_MV2_START = 1;
inline constexpr BYTE PP_FUNC_MV2_STOP = 2;
inline constexpr BYTE PP_FUNC_MV3_START = 3;
inline constexpr BYTE PP_FUNC_MV3_STOP = 4;
inline constexpr BYTE PP_FUNC_STACK_PIN_COUNT_START = 0x10;
inline constexpr BYTE PP_FUNC_STACK_PIN_COUNT_STOP = 0x11;
inline constexpr BYTE PP_FUNC_STACK_PIN_START = 0x12;
inline constexpr BYTE PP_FUNC_STACK_PIN_STOP = 0x13;
inline constexpr BYTE PP_FUNC_STACK_PIN_COUNT = 0x14;

inline constexpr UINT WM_MODE_START = 0x401;
inline constexpr UINT WM_MODE_KEY = 0x402;
inline constexpr UINT WM_MODE_STACK_PIN = 0x40A;
inline constexpr UINT WM_MODE_PV2 = 0x40B;
inline constexpr UINT WM_MODE_PV3 = 0x40C;
inline constexpr UINT WM_MODE_MV2 = 0x40D;
inline constexpr UINT WM_MODE_MV3 = 0x40E;
inline constexpr UINT WM_MODE_SAVE_WIN_POS = 0x41E;

// The mode of no dialog.
inline constexpr int kPromptModeNone = 7;
// The word that stands for a failed read: class 0xFF, which the dispatch ignores.
inline constexpr DWORD kPromptReadFailedWord = 0xFFFE0000;
// "-d" texts longer than this give an empty block.
inline constexpr size_t kMaxSecoderDataText = 4096;

inline BYTE PromptWordClass(DWORD word) { return static_cast<BYTE>(word >> 24); }
inline BYTE PromptWordFunction(DWORD word) { return static_cast<BYTE>(word >> 16); }
inline WORD PromptWordData(DWORD word) { return static_cast<WORD>(word); }

// 1 for names of four characters or fewer; else the last two characters read as a decimal number,
// 50 and 51 giving 1 and values above 51 the value minus 51 (USB ports 52..83 give 1..32).
int ReaderIdFromName(const std::string& readerName);
// SW1*256+SW2 from the last two extra bytes; 0 when fewer than two came.
WORD StopStatusWord(const std::vector<BYTE>& extra);
// A stop status that counts as success: none, or 9xxx.
bool IsStopSuccess(WORD status);
// The PIN time-out in seconds a start word's TLV data gives (tag 0x80: one byte, or 255 for any
// other length); 0 when it gives none.
DWORD StartWordPinTimeout(const std::vector<BYTE>& extra);
// The first four extra bytes as a little-endian signed count; missing bytes read as 0.
LONG StackPinCount(const std::vector<BYTE>& extra);
// The word for the log: class and function only (the data of a key word is a PIN digit), the extra
// bytes by their count.
std::string PromptWordLogText(DWORD word, size_t extraCount);

// The command line of the program.
struct PromptArguments {
    std::string pipeName;    // "-p": a pipe name, "TEST", "SECODER_INFO" or empty
    std::string readerName;  // "-r"
    std::vector<BYTE> data;  // "-d" decoded; empty when it is too long or not hex
};
PromptArguments ParsePromptArguments(int argc, const char* const* argv);
