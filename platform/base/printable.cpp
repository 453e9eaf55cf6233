#include "platform/base/printable.h"

#include <cstdio>

namespace platform {
namespace {

bool Continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// The length of the well-formed UTF-8 sequence that starts with `lead`, and the range its second byte
// must lie in (no overlong forms, no surrogates, nothing past U+10FFFF); 0 when `lead` starts none.
std::size_t SequenceLength(unsigned char lead, unsigned char& low, unsigned char& high) {
    low = 0x80;
    high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
        return 4;
    }
    return 0;
}

void Escape(unsigned value, std::string& shown) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", value);
    shown += escaped;
}

// Escapes `text` onto `shown`; the bytes of a sequence that `text` ends inside are left unread unless
// `atEnd`. The number of bytes read.
std::size_t EscapeInto(std::string_view text, bool atEnd, std::string& shown) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) Escape(byte, shown);
            else shown += static_cast<char>(byte);
            ++i;
            continue;
        }
        unsigned char low = 0, high = 0;
        const std::size_t length = SequenceLength(byte, low, high);
        std::size_t have = 1;  // bytes of the sequence that are as they must be
        while (length > 0 && have < length && i + have < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + have]);
            if (have == 1 ? (next < low || next > high) : !Continuation(next)) break;
            ++have;
        }
        if (length > 0 && have == length) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            if (byte == 0xC2 && second <= 0x9F) Escape(second, shown);  // a C1 control in UTF-8
            else shown.append(text.substr(i, length));
            i += length;
            continue;
        }
        if (length > 0 && i + have == text.size() && !atEnd) break;  // the rest comes with the next piece
        // No well-formed sequence: the byte stands alone (a C1 control, or a byte that something after
        // it, of this stream, another or root's own lines, could complete into one).
        Escape(byte, shown);
        ++i;
    }
    return i;
}

}  // namespace

std::string ControlEscaper::Feed(std::string_view bytes) {
    pending_.append(bytes);
    std::string shown;
    shown.reserve(pending_.size());
    pending_.erase(0, EscapeInto(pending_, false, shown));
    return shown;
}

std::string ControlEscaper::Finish() {
    std::string shown;
    EscapeInto(pending_, true, shown);
    pending_.clear();
    return shown;
}

std::string Printable(std::string_view text) {
    ControlEscaper escaper;
    return escaper.Feed(text) + escaper.Finish();
}

}  // namespace platform
