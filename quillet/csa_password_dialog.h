// The on-screen dialog that asks for the current CSA password of an alphanumeric change (the PIN pad
// cannot take letters). The dialog itself comes with the terminal's emulator; until then, and in
// tests, whatever is installed here answers. Without one the entry counts as cancelled.
#pragma once

#include <functional>
#include <string>

// At most this many characters: what the terminal takes in its command.
inline constexpr std::size_t kMaxCsaPasswordLength = 8;

// Fills `password` and returns true, or returns false when the user cancelled.
using AskCsaPasswordFn = std::function<bool(std::string& password)>;

bool AskCsaPassword(std::string& password);
void SetAskCsaPassword(AskCsaPasswordFn ask);

// Overwrites the bytes before they are given back, so that no secret stays in freed memory.
void WipeSecret(std::string& secret);
