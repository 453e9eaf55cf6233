// The system's texts for error numbers in a language, as FormatMessage gives them for a language id.
#pragma once

#include <string>

#include "platform/base/error.h"

// Language ids, as FormatMessage takes them: the primary language in the low ten bits, the
// sub-language above.
using LANGID = WORD;
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_GERMAN = 0x07;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }
constexpr WORD PRIMARYLANGID(LANGID language) { return static_cast<WORD>(language & 0x3FF); }

namespace platform {

// The text in a language: German (any language id whose primary language is LANG_GERMAN) for the
// numbers that files, folders and the system's resources give, in the ANSI code page the system's
// texts use; any other number there is "Systemfehler <n>.", so a German text never holds an English
// one. Every other language gives ErrorText.
std::string ErrorText(DWORD error, LANGID language);

}  // namespace platform
