/*
 * Formats text in the manner of printf from an array of typed values instead of variable
 * arguments. Each conversion is parsed, rebuilt with a length that fits the stored value, and
 * handed to snprintf on its own, so a wrong type in the format cannot misread an argument.
 */
#include "common/system/print_value.h"

#include <cctype>
#include <cstdio>
#include <cstring>

std::string FormatPrintValues(const char* format, const CPrintValue* values, int count) {
    std::string out;
    if (format == nullptr) return out;
    int next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        // The conversion: flags, width, precision, length, type.
        std::string spec = "%";
        const char* q = p + 1;
        while (*q != '\0' && std::strchr("-+ #0", *q) != nullptr) spec += *q++;
        while (std::isdigit(static_cast<unsigned char>(*q))) spec += *q++;
        if (*q == '.') {
            spec += *q++;
            while (std::isdigit(static_cast<unsigned char>(*q))) spec += *q++;
        }
        while (*q != '\0' && std::strchr("hlLqjzt", *q) != nullptr) ++q;  // lengths: values are wide anyway
        const char type = *q;
        // A format that ends inside a conversion drops it: "at 5%" gives "at 5".
        if (type == '\0') break;
        // Leaves p on the type character; the loop then steps past it.
        p = q;
        const CPrintValue* value = next < count ? &values[next] : nullptr;
        // Counts even when nothing is printed, so a value that is not given or an unknown
        // conversion does not shift the later ones.
        ++next;
        if (value == nullptr || !value->IsGiven()) continue;
        char buffer[512];
        switch (type) {
            case 's': {
                const std::string text = value->IsText() ? value->Text() : std::to_string(value->Number());
                std::string s = spec + "s";
                // The first call only measures, so texts of any length fit. The count leaves out
                // the terminator, hence one more byte below, which is cut off again.
                int n = std::snprintf(nullptr, 0, s.c_str(), text.c_str());
                if (n > 0) {
                    std::string formatted(static_cast<size_t>(n) + 1, '\0');
                    std::snprintf(formatted.data(), formatted.size(), s.c_str(), text.c_str());
                    formatted.resize(static_cast<size_t>(n));
                    out += formatted;
                }
                break;
            }
            case 'c':
                out += value->IsText() ? (value->Text().empty() ? std::string() : value->Text().substr(0, 1))
                                       : std::string(1, static_cast<char>(value->Number()));
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X': {
                // Text under a number conversion prints as 0.
                const long long number = value->IsText() ? 0 : value->Number();
                // Values are stored as long long, so "%-5hd" becomes "%-5lld". A negative number
                // under %x shows all 64 bits: -1 gives sixteen f digits.
                std::string s = spec + "ll" + type;
                if (type == 'd' || type == 'i')
                    std::snprintf(buffer, sizeof buffer, s.c_str(), number);
                else
                    std::snprintf(buffer, sizeof buffer, s.c_str(), static_cast<unsigned long long>(number));
                out += buffer;
                break;
            }
            default:
                break;  // a conversion this formatter does not know prints nothing
        }
    }
    return out;
}
