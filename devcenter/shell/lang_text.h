// The device manager's texts: the text of a language key from the program's language manager.
#pragma once

#include <cstdio>
#include <string>

#include "common/data/exception_ext.h"
#include "common/system/su_lang_mgr.h"

inline std::string Text(const std::string& key) { return GetLanguageManager().GetText(key); }

// "ERR_EXCEPTION" filled with the exception's code, text and first value.
inline std::string ExceptionText(const CExceptionExt& e) {
    char text[1024];
    std::snprintf(text, sizeof text, Text("ERR_EXCEPTION").c_str(), e.GetCode(), e.GetText().c_str(),
                  static_cast<int>(e.GetValue1()));
    return text;
}
