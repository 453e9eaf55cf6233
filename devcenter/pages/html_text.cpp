/*
 * Walks the text once, byte by byte, so an ampersand written by a replacement is not escaped
 * again.
 */
#include "devcenter/pages/html_text.h"

std::string HtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            // Bytes from 0x80 up, as in UTF-8 letters, pass unchanged.
            default: out += (byte < 0x20 || byte == 0x7F) ? '?' : c;
        }
    }
    return out;
}
