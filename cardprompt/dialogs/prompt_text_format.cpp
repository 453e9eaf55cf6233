// The checked formatter of the prompt's language texts: parses each conversion, checks its argument,
// and formats conversion by conversion with a format of its own.
#include "cardprompt/dialogs/prompt_text_format.h"

#include <cctype>
#include <string_view>
#include <cstdio>
#include <vector>

#include "common/system/su_lang_mgr.h"

namespace {

// This caps width and precision alike, and the size of the number buffer in Format is derived from
// it, so raising it enlarges that buffer too.
constexpr int kMaxFieldWidth = 255;

// Reads a run of digits; false when it exceeds the limit.
bool ReadNumber(const std::string& format, size_t& at, int& value) {
    // The limit is tested after each digit, so the value never passes 2559 and cannot overflow.
    // With no digits at all it stays 0 and the call succeeds.
    value = 0;
    while (at < format.size() && std::isdigit(static_cast<unsigned char>(format[at]))) {
        value = value * 10 + (format[at] - '0');
        if (value > kMaxFieldWidth) return false;
        ++at;
    }
    return true;
}

// On false, out may already hold part of the text, so the caller must discard it. The spec is
// rebuilt from checked pieces only, so snprintf never sees the language text itself.
bool Format(const std::string& format, const std::vector<const PromptTextArg*>& args, std::string& out) {
    size_t next = 0;
    for (size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%') {
            out += format[at];
            continue;
        }
        if (at + 1 < format.size() && format[at + 1] == '%') {
            out += '%';
            ++at;
            continue;
        }
        std::string spec = "%";
        size_t pos = at + 1;
        bool left = false;
        while (pos < format.size() && std::string_view("-+ #0").find(format[pos]) != std::string_view::npos) {
            left = left || format[pos] == '-';
            spec += format[pos++];
        }
        int width = 0;
        size_t start = pos;
        if (!ReadNumber(format, pos, width)) return false;
        spec += format.substr(start, pos - start);
        int precision = -1;
        if (pos < format.size() && format[pos] == '.') {
            start = ++pos;
            // A bare point leaves the precision at 0, which prints an empty text, while -1 means
            // that no precision was given.
            if (!ReadNumber(format, pos, precision)) return false;
            spec += "." + format.substr(start, pos - start);
        }
        while (pos < format.size() && (format[pos] == 'h' || format[pos] == 'l')) ++pos;
        // Length letters are skipped without entering the spec, because the argument passed below
        // is a plain int.
        if (pos >= format.size()) return false;
        const char conversion = format[pos];
        if (next >= args.size()) return false;
        const PromptTextArg& arg = *args[next++];
        if (conversion == 's') {
            if (!arg.IsText()) return false;
            std::string text = precision >= 0 ? arg.Text().substr(0, static_cast<size_t>(precision)) : arg.Text();
            // Texts are padded by hand, so their length is not bound by the buffer. For "%5s" and
            // "R1" the fill is 5 - 2 = 3 spaces, put in front unless a minus flag was seen.
            const size_t field = static_cast<size_t>(width);
            const std::string fill = field > text.size() ? std::string(field - text.size(), ' ') : std::string();
            out += left ? text + fill : fill + text;
            at = pos;
            continue;
        }
        if (std::string_view("diuxXc").find(conversion) == std::string_view::npos || arg.IsText()) return false;
        spec += conversion;
        char buffer[2 * kMaxFieldWidth + 64];
        const int written = std::snprintf(buffer, sizeof buffer, spec.c_str(), arg.Number());
        if (written < 0 || static_cast<size_t>(written) >= sizeof buffer) return false;
        out.append(buffer, static_cast<size_t>(written));
        // The loop's own increment then steps past the conversion letter.
        at = pos;
    }
    return true;
}

}  // namespace

std::string FormatPromptText(const std::string& format, std::initializer_list<PromptTextArg> args) {
    std::vector<const PromptTextArg*> list;
    for (const PromptTextArg& arg : args) list.push_back(&arg);
    std::string out;
    // A single misfit gives up the whole result, so the reader sees the raw format and never a
    // half-filled text.
    return Format(format, list, out) ? out : format;
}

std::string PromptText(const std::string& key, std::initializer_list<PromptTextArg> args) {
    return FormatPromptText(LanguageTextOrKey(key), args);
}
