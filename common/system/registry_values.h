// Single registry values with their defaults, as the reader configuration reads and writes them:
// one call per value, a missing or mistyped value gives the default, a failed write gives FALSE.
// A thin layer over CRegistry; keys are relative to HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace registry_values {

enum class Root { Machine, User };

// TRUE and the value when it exists with a DWORD type; `out` untouched otherwise.
BOOL ReadDword(Root root, const std::string& key, const std::string& name, DWORD& out);
DWORD GetDword(Root root, const std::string& key, const std::string& name, DWORD fallback);
// TRUE and the text when it exists with a string type; `out` untouched otherwise.
BOOL ReadText(Root root, const std::string& key, const std::string& name, std::string& out);
std::string GetText(Root root, const std::string& key, const std::string& name, const std::string& fallback);
BOOL WriteDword(Root root, const std::string& key, const std::string& name, DWORD value);
BOOL WriteText(Root root, const std::string& key, const std::string& name, const std::string& text);
BOOL DeleteValue(Root root, const std::string& key, const std::string& name);
// The key with everything below it.
BOOL DeleteKey(Root root, const std::string& key);
// The process-wide 64-bit view switch; the previous setting.
BOOL SetWow64Flag(BOOL on);

}  // namespace registry_values
