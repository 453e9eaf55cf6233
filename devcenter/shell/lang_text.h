// The device manager's texts: the text of a language key from the program's language manager.
#pragma once

#include <string>

#include "common/system/su_lang_mgr.h"

inline std::string Text(const std::string& key) { return GetLanguageManager().GetText(key); }
