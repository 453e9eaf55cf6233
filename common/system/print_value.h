// printf-style formatting that reads only the values it was given: a conversion without a value
// prints nothing. Used by the console-style progress texts of the service manager.
#pragma once

#include <string>

class CPrintValue {
public:
    CPrintValue() = default;
    CPrintValue(const char* text) : given_(true), isText_(true), text_(text != nullptr ? text : "") {}
    CPrintValue(const std::string& text) : given_(true), isText_(true), text_(text) {}
    CPrintValue(long long number) : given_(true), number_(number) {}
    CPrintValue(int number) : CPrintValue(static_cast<long long>(number)) {}
    CPrintValue(unsigned number) : CPrintValue(static_cast<long long>(number)) {}
    CPrintValue(unsigned long number) : CPrintValue(static_cast<long long>(number)) {}
    CPrintValue(long number) : CPrintValue(static_cast<long long>(number)) {}

    bool IsGiven() const { return given_; }
    bool IsText() const { return isText_; }
    const std::string& Text() const { return text_; }
    long long Number() const { return number_; }

private:
    bool given_ = false;
    bool isText_ = false;
    std::string text_;
    long long number_ = 0;
};

// Formats %s, %c, %d, %i, %u, %x, %X (with flags, width and precision) and %%; each conversion
// takes the next of the values, and a conversion past the last value prints nothing.
std::string FormatPrintValues(const char* format, const CPrintValue* values, int count);
