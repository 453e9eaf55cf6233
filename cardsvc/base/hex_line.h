// Bytes as the reader's log and the service's answers show them: "%02X " per byte.
#pragma once

#include <cstdio>
#include <string>

#include "common/data/mem_block.h"

inline std::string HexLine(const BYTE* bytes, DWORD count) {
    std::string text;
    text.reserve(count * 3);
    char two[4];
    for (DWORD i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        text += two;
    }
    return text;
}

inline std::string HexLine(const CMemBlock& block) { return HexLine(block.GetData(), block.GetLength()); }
