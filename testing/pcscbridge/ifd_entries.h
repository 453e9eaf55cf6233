// The bridge's IFD handler as pcscd sees it, for tests: the module loaded by path and its entries
// called with plain types (pcsc-lite's own types clash with the suite's smart-card names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcscbridge::testing {

// pcsc-lite's response codes and tags the tests look at.
struct IfdCodes {
    static const long kSuccess, kCommunicationError, kPresent, kNotPresent, kProtocolNotSupported, kErrorTag,
        kNotSupported, kInsufficientBuffer;
    static const std::uint32_t kPowerUp, kPowerDown, kReset, kTagAtr, kTagPollingThread, kTagStopPolling,
        kTagThreadSafe, kTagSimultaneous, kProtocolT0, kProtocolT1;
};

class IfdEntries {
public:
    explicit IfdEntries(const std::string& module);  // loads it (Loaded() tells)
    ~IfdEntries();
    IfdEntries(const IfdEntries&) = delete;
    IfdEntries& operator=(const IfdEntries&) = delete;
    bool Loaded() const { return module_ != nullptr; }

    long CreateChannelByName(std::uint32_t lun, const std::string& name);
    long CloseChannel(std::uint32_t lun);
    long Presence(std::uint32_t lun);
    long Power(std::uint32_t lun, std::uint32_t action, std::vector<std::uint8_t>* atr);
    long SetProtocol(std::uint32_t lun, std::uint32_t protocol);
    long Transmit(std::uint32_t lun, const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>* answer,
                  std::size_t room = 300);
    long Control(std::uint32_t lun, std::uint32_t code, const std::vector<std::uint8_t>& in,
                 std::vector<std::uint8_t>* out, std::size_t room = 300);
    // A capability; `room` bytes offered.
    long Capability(std::uint32_t lun, std::uint32_t tag, std::vector<std::uint8_t>* value, std::size_t room = 264);
    long SetCapability(std::uint32_t lun, std::uint32_t tag, const std::vector<std::uint8_t>& value);
    // The polling thread's wait and its stop, as the capabilities hand them out.
    long WaitForEvent(std::uint32_t lun, int timeoutMs);
    long StopWaiting(std::uint32_t lun);

private:
    void* Entry(const char* name) const;
    void* module_ = nullptr;
};

}  // namespace pcscbridge::testing
