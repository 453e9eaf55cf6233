// The bridge's second process for the tests, run as another local user by root ("--as-uid <n>"):
// loads the IFD handler and calls its entries for one slot as pcscd does for a program that powers the
// card, reads, powers it down and up again and resets it, writing each call's response code (and what
// it answered, in hex) to <file>, one "<call> <code> <bytes>" line each.
//   kvifd_client [--as-uid N] <module> <root>:<reader> <file>
// Exit 0 once the lines are written, 2 when the module or the file cannot be had.
#include <cstdio>
#include <string>
#include <vector>

#include "testing/as_uid.h"
#include "testing/pcscbridge/ifd_entries.h"

namespace {

using pcscbridge::testing::IfdCodes;
using pcscbridge::testing::IfdEntries;

constexpr std::uint32_t kLun = 0x10000;

void Note(FILE* file, const char* call, long code, const std::vector<std::uint8_t>& bytes = {}) {
    std::fprintf(file, "%s %ld ", call, code);
    for (std::uint8_t byte : bytes) std::fprintf(file, "%02X ", byte);
    std::fprintf(file, "\n");
    std::fflush(file);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    if (args.size() != 3) return 2;
    IfdEntries ifd(args[0]);
    FILE* file = std::fopen(args[2].c_str(), "w");
    if (!ifd.Loaded() || file == nullptr) return 2;
    Note(file, "create", ifd.CreateChannelByName(kLun, args[1]));
    const std::vector<std::uint8_t> read = {0x00, 0xB0, 0x00, 0x00, 0x08};
    std::vector<std::uint8_t> bytes;
    Note(file, "power-up", ifd.Power(kLun, IfdCodes::kPowerUp, &bytes), bytes);
    bytes.clear();
    Note(file, "transmit", ifd.Transmit(kLun, read, &bytes), bytes);
    Note(file, "power-down", ifd.Power(kLun, IfdCodes::kPowerDown, nullptr));
    bytes.clear();
    Note(file, "power-up", ifd.Power(kLun, IfdCodes::kPowerUp, &bytes), bytes);
    bytes.clear();
    Note(file, "reset", ifd.Power(kLun, IfdCodes::kReset, &bytes), bytes);
    bytes.clear();
    Note(file, "transmit", ifd.Transmit(kLun, read, &bytes), bytes);
    ifd.CloseChannel(kLun);
    std::fclose(file);
    return 0;
}
