/*
 * Holds the tool's German texts in a switch, with umlauts written as single ISO-8859-1 bytes.
 */
#include "bankini/resource_ids.h"

std::string LoadResourceString(UINT id) {
    switch (id) {
        case IDS_ABOUTBOX:
            // The literal is split because "b" and "e" are hex digits and would otherwise be read
            // as part of the \xfc escape.
            return "&Info \xfc"
                   "ber Setup HBCIKRNL.INI...";
        case IDS_NO_READER_CHOSEN:
            return "Bitte w\xe4hlen Sie mindestens einen Kavira Leser";
        case IDS_ONLY_ONE_ACTIVE:
            return "Es kann nur ein Chipkartenleser im System aktiv sein";
        default:
            return {};
    }
}
