// A client of a pcscd through pcsc-lite's own client library, loaded by itself (RTLD_LOCAL) so that
// no type or name of it meets the suite's smart-card API in the same program; plain types only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcscbridge {

class PcscLiteClient {
public:
    PcscLiteClient() = default;
    ~PcscLiteClient();  // disconnects what it connected and releases its context
    PcscLiteClient(const PcscLiteClient&) = delete;
    PcscLiteClient& operator=(const PcscLiteClient&) = delete;

    // Loads the library; false with Why() when it is not installed.
    bool Load();
    // Opens a context when none is open; the daemon's code (0: success).
    long Establish();
    // The daemon's readers (empty on failure, the code in `rc`).
    std::vector<std::string> Readers(long* rc = nullptr);
    // Connects to `reader`: `direct` for control, else shared with T=1. The code.
    long Connect(const std::string& reader, bool direct, std::uintptr_t* card);
    long Disconnect(std::uintptr_t card);
    long Transmit(std::uintptr_t card, const std::uint8_t* in, std::size_t inLength, std::uint8_t* out,
                  std::size_t* outLength);
    long Control(std::uintptr_t card, std::uint32_t code, const std::uint8_t* in, std::size_t inLength,
                 std::uint8_t* out, std::size_t outSize, std::size_t* got);
    // Waits up to `timeoutMs` until the reader has (or lacks) a card; true when it does.
    bool WaitForCard(const std::string& reader, bool present, std::uint32_t timeoutMs);
    // pcsc-lite's text for a code.
    std::string Describe(long rc) const;
    const std::string& Why() const { return why_; }

private:
    struct Api;
    Api* api_ = nullptr;
    long context_ = 0;
    std::vector<std::uintptr_t> cards_;
    std::string why_;
};

}  // namespace pcscbridge
