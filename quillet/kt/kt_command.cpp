/*
 * Frames one terminal command: number 3 with four data bytes becomes 03 00 04 and the data.
 */
#include "quillet/kt/kt_command.h"

#include "quillet/base/byte_string.h"

ByteString KtCommand(std::uint8_t number, const ByteString& data) {
    if (data.size() > 0xFFFF) throw C_ZkaSigException(zka_result::WrongLength());
    ByteString command = ByteOf(number);
    AppendBigEndian(command, data.size(), 2);
    return command + data;
}
