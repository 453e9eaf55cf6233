/*
 * Takes a two-digit port from an old-style name and chooses the PC/SC name by that port alone, so
 * a pinpad name ending in 50 also gives the keyboard's name. A port of -1 means that no pattern
 * matched.
 */
#include <cstdio>
#include <string>

#include "quillet/kt/kt_reader_name.h"

namespace {

bool TwoDigits(const std::string& text, std::size_t at, int& value) {
    if (text.size() != at + 2) return false;
    if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') return false;
    value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

}  // namespace

std::string ReaderNameFromKtName(const std::string& name) {
    static const std::string vinta = "PCSC://Varnox_Kavira_vinta";
    static const std::string pinpad = "PCSC://Varnox_Kavira_pinpad";
    static const std::string keyboard = "PCSC://Varnox_Kavira_KB";
    int port = -1;
    for (const std::string* prefix : {&vinta, &pinpad}) {
        // The one character after the prefix is skipped unread: "_07" gives port 7 and "USB 07",
        // while "_7" and "_007" fail the length check.
        if (name.rfind(*prefix, 0) == 0 && TwoDigits(name, prefix->size() + 1, port)) break;
        port = -1;
    }
    if (port < 0 && name.rfind(keyboard, 0) == 0 && name.size() == keyboard.size() + 3) port = 50;
    if (port < 0) return name;
    if (port == 50) return "VARNOX Kavira Keyboard PC/SC  50";
    if (port == 51) return "VARNOX Kavira pinpad/vinta LPT  51";
    if (port >= 84) return {};
    char text[48];
    std::snprintf(text, sizeof text, "VARNOX Kavira pinpad/vinta USB %02d", port);
    return text;
}
