/*
 * Lays out the byte buffers of the plug and unplug requests and the path that probes a port's
 * device, starting each buffer from zeros so that terminators and reserved bytes need no writing.
 */
#include "devplug/bus_request.h"

#include <cstdio>

namespace devplug {
namespace {

// Writes the low byte first, whatever the host's byte order. The caller must have sized the buffer
// to hold at + 4 bytes.
void PutU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> BuildPlugRequest(std::uint32_t port, const std::u16string& hardwareId) {
    // The identifier with its terminating zero, then the empty string that ends the multi-string.
    const std::size_t characters = hardwareId.size() + 2;
    std::vector<std::uint8_t> request(kPlugFixedSize + 2 * characters, 0);
    // The size field holds the fixed 8 even though the buffer is longer: 62 bytes for a
    // 25-character identifier.
    PutU32(request, 0, kPlugFixedSize);
    PutU32(request, 4, port & 0xFFFF);
    for (std::size_t i = 0; i < hardwareId.size(); ++i) {
        request[kPlugFixedSize + 2 * i] = static_cast<std::uint8_t>(hardwareId[i]);
        request[kPlugFixedSize + 2 * i + 1] = static_cast<std::uint8_t>(hardwareId[i] >> 8);
    }
    return request;
}

std::vector<std::uint8_t> BuildUnplugRequest(std::uint32_t port) {
    std::vector<std::uint8_t> request(kUnplugRequestSize, 0);
    PutU32(request, 0, kUnplugRequestSize);
    PutU32(request, 4, port & 0xFFFF);
    return request;
}

std::string ProbePath(std::uint32_t port) {
    char path[64];
    std::snprintf(path, sizeof path, "\\\\.\\vrnx_dev_%02u\\devplug", static_cast<unsigned>(port & 0xFFFF));
    return path;
}

}  // namespace devplug
