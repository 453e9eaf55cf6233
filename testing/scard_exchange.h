// What a PC/SC program of the tests and demo steps sees: a reader's answer to one command as hex
// text, and the reader names a context lists (optionally of one group).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/scard/winscard.h"

namespace testing_support {

// "90 00 " for the bytes 90 00.
inline std::string HexBytes(const BYTE* bytes, DWORD count) {
    std::string text;
    char two[4];
    for (DWORD i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        text += two;
    }
    return text;
}

// The card's answer (T=1) as hex text; empty when the exchange failed.
inline std::string TransmitT1(SCARDHANDLE card, const std::vector<BYTE>& command) {
    BYTE answer[300];
    DWORD length = sizeof answer;
    if (SCardTransmit(card, &g_rgSCardT1Pci, command.data(), static_cast<DWORD>(command.size()), nullptr, answer,
                      &length) != SCARD_S_SUCCESS)
        return {};
    return HexBytes(answer, length);
}

// The readers the context lists, of the group when one is named; none when listing fails.
inline std::vector<std::string> ListedReaders(SCARDCONTEXT context, const char* group = nullptr) {
    std::vector<char> names(4096);
    DWORD length = static_cast<DWORD>(names.size());
    // The group as a list of one: the name and two zeros.
    const std::string groups = group != nullptr ? std::string(group) + '\0' : std::string();
    std::vector<std::string> out;
    if (SCardListReadersA(context, group != nullptr ? groups.c_str() : nullptr, names.data(), &length) !=
        SCARD_S_SUCCESS)
        return out;
    for (const char* p = names.data(); p < names.data() + length && *p != '\0'; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

}  // namespace testing_support
