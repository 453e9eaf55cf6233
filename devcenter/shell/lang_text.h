// The device manager's texts: the text of a language key from the program's language manager.
#pragma once

#include <cstdio>
#include <string>

#include "common/data/exception_ext.h"
#include "common/system/su_lang_mgr.h"
#include "platform/ui/message_box.h"

inline std::string Text(const std::string& key) { return GetLanguageManager().GetText(key); }

// Starts the language manager with the language of the settings and gives the buttons that the
// dialog layer makes itself (message boxes, property sheets, wizards) their texts in it.
inline bool StartProgramLanguage() {
    if (!StartLanguageManager()) return false;
    platform::ui::StandardButtonTexts texts;
    // A language file without one of the keys keeps that button's text as it was.
    auto take = [](std::string& field, const char* key) {
        const std::string text = Text(key);
        if (!text.empty() && text != "#error#") field = text;
    };
    take(texts.ok, "DLG_OK");
    take(texts.cancel, "DLG_CANCEL");
    take(texts.yes, "DLG_YES");
    take(texts.no, "DLG_NO");
    take(texts.abort, "DLG_ABORT");
    take(texts.retry, "DLG_RETRY");
    take(texts.ignore, "DLG_IGNORE");
    take(texts.apply, "DLG_APPLY");
    take(texts.back, "DLG_BACK");
    take(texts.next, "DLG_NEXT");
    take(texts.finish, "DLG_FINISH");
    platform::ui::SetStandardButtonTexts(texts);
    return true;
}

// "ERR_EXCEPTION" filled with the exception's code, text and first value.
inline std::string ExceptionText(const CExceptionExt& e) {
    char text[1024];
    std::snprintf(text, sizeof text, Text("ERR_EXCEPTION").c_str(), e.GetCode(), e.GetText().c_str(),
                  static_cast<int>(e.GetValue1()));
    return text;
}
