// Language texts used as formats: every conversion in the text is checked against the argument it
// would take (a text for %s, a number for %d and its kin) before anything is formatted. A text from
// a language file that does not fit its arguments is shown as it stands instead of reading memory
// the arguments never gave.
#pragma once

#include <initializer_list>
#include <string>

class PromptTextArg {
public:
    PromptTextArg(const std::string& text) : m_bText(true), m_text(text) {}
    PromptTextArg(const char* text) : m_bText(true), m_text(text ? text : "") {}
    PromptTextArg(int number) : m_number(number) {}

    bool IsText() const { return m_bText; }
    const std::string& Text() const { return m_text; }
    int Number() const { return m_number; }

private:
    bool m_bText = false;
    std::string m_text;
    int m_number = 0;
};

// The format filled with the arguments in order. Conversions: s (text), d i u x X c (number), %%.
// Flags, a width and a precision up to 255 and the length letters h l are allowed. Any other
// conversion, a "*" width, a conversion without its argument or with the other kind of argument:
// the format unchanged. Arguments left over are ignored.
std::string FormatPromptText(const std::string& format, std::initializer_list<PromptTextArg> args);
// The language text of the key, formatted as above.
std::string PromptText(const std::string& key, std::initializer_list<PromptTextArg> args = {});
