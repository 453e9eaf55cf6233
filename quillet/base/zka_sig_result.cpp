/*
 * Makes byte strings from lists of numbers, keeping the low eight bits of each, and turns results
 * into text.
 */
#include "quillet/base/zka_sig_result.h"

#include "quillet/base/byte_string.h"

ByteString Bytes(std::initializer_list<int> bytes) {
    ByteString out;
    for (int byte : bytes) out.push_back(static_cast<char>(byte));
    return out;
}

std::string ResultText(const C_ZkaSigResult& result) {
    // Code 3 with the bytes 00 06 gives 3 , '00 06 '.
    return std::to_string(result.code) + " , " + HexText(result.errorBytes);
}
