// The virtual COM port pair of a test root: a terminal pair whose one end the port map finds as
// "cardsvc" (<root>/dev/cardsvc links to it, only its user may open it) and whose other end this
// object holds, playing the remote-desktop add-in's relay: it writes request frames and reads the
// answer frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace testing_support {

class VirtualComPair {
public:
    // Makes the pair and the link in the current root; Ok() tells whether it worked.
    VirtualComPair();
    ~VirtualComPair();
    VirtualComPair(const VirtualComPair&) = delete;
    VirtualComPair& operator=(const VirtualComPair&) = delete;

    bool Ok() const { return master_.Valid(); }
    // The device file of the service's end.
    const std::string& PortPath() const { return portPath_; }

    bool Write(const std::vector<std::uint8_t>& bytes);
    // The next answer frame (head and body), or nothing within `waitMs`.
    std::optional<std::vector<std::uint8_t>> ReadFrame(int waitMs);

    // A request frame of `name` and `text`.
    static std::vector<std::uint8_t> RequestFrame(const std::string& name, const std::string& text);
    // The result and text of an answer frame.
    static bool ParseAnswer(const std::vector<std::uint8_t>& frame, std::uint32_t& result, std::string& text);

private:
    bool ReadExact(std::uint8_t* buffer, size_t size, int waitMs);

    platform::UniqueFd master_;
    std::string portPath_;
    std::string linkPath_;
};

}  // namespace testing_support
