// HexByteText and the small number and text readers beside the byte block: hex digits and pairs,
// fixed-width hex words, run expansion, the HexByteText reader, decimal and number texts, and the
// ANSI to wide conversion. No byte block here; mem_block.h builds on these.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

// Sets count bytes to 0 in a way the compiler keeps.
void WipeMemory(void* address, std::size_t count);

// "0"-"9" give 0-9, "A"-"F" (and "a"-"f") 10-15, every other character 0.
int HexDigitValue(char c);
BYTE HexPairToByte(char high, char low);
// Exactly 8 (4) hex characters, the first pair most significant; 0xFFFFFFFF (-1) for another length.
DWORD HexStrToDword(std::string_view text);
int HexStrToWord(std::string_view text);
// The text as HexByteText, then its first two bytes big-endian (0 when fewer).
WORD HexStrToWordValue(std::string_view text);

// The standard decimal conversion: leading white space, an optional sign, then digits; 0 when
// there are none; saturates at the limits of a 32-bit integer.
LONG DecimalTextToInt(std::string_view text);
// Trimmed; exactly ten characters starting "0x" are eight hex digits, anything else decimal.
LONG ParseNumberText(std::string_view text);
// "a,b,c" as (c & 0xFF) * 65536 + (b & 0xFF) * 256 + (a & 0xFF); -1 when a comma is missing.
LONG ParseByteTriple(std::string_view text);

// Run items "[count,value]" replaced by count copies of "%02X" of value. The expansion is bounded:
// false (and nothing expanded) when it would exceed kMaxHexRunBytes bytes.
inline constexpr std::size_t kMaxHexRunBytes = 16u * 1024 * 1024;
bool ExpandHexRuns(std::string_view text, std::string& expanded);
// The length of ExpandHexRuns' text, without building it.
std::size_t ExpandedHexRunsLength(std::string_view text);
// ExpandHexRuns and then HexStrToByteArray in one pass that never builds the expanded text, so the
// cost follows the bytes written, never the counts a text names. On entry `count` is the room in
// `buffer`, on return the bytes written; FALSE also when the room ran out before the text did.
BOOL ReadHexRunText(std::string_view text, BYTE* buffer, DWORD& count);

// The HexByteText reader. On entry `count` is the room in `buffer`, on return the bytes written.
// The caller's text is rewritten in canonical form ("%02X" pairs separated by single blanks).
// TRUE when every character was used and no digit was left over.
BOOL HexStrToByteArray(std::string& text, BYTE* buffer, DWORD& count);

// ISO-8859-1 (the system's ANSI code page) to UTF-16 and back.
int AnsiToWide(char16_t* buffer, int size, const char* text);
std::unique_ptr<char16_t[]> AnsiToWideAlloc(const char* text);
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);
