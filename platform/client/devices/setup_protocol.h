// The PnP manager's setup device as setup and the kernel both see it: its name and the list of
// present devices it answers to every user (little-endian: the whole answer's length, the count,
// then per device its UI number, its instance and its hardware identifiers, each text as a length
// and its bytes). Changes to devices are privileged kernel controls (kernel_control.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace syshost::setup {

inline constexpr const char* kDevicePath = "\\\\.\\KvPnpSetup";
inline constexpr const char16_t* kDeviceName = u"\\Device\\KvPnpSetup";
inline constexpr const char16_t* kLinkName = u"\\DosDevices\\KvPnpSetup";
// FILE_DEVICE_UNKNOWN, function 0x900, buffered, any access.
inline constexpr std::uint32_t IOCTL_SETUP_LIST_DEVICES = (0x22u << 16) | (0x900u << 2);

struct Device {
    std::string instance;
    std::vector<std::string> hardwareIds;
    std::uint32_t uiNumber = 0;
};

inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void PutText(std::vector<std::uint8_t>& out, const std::string& text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

inline std::vector<std::uint8_t> EncodeDevices(const std::vector<Device>& devices) {
    std::vector<std::uint8_t> out(4, 0);
    PutU32(out, static_cast<std::uint32_t>(devices.size()));
    for (const Device& device : devices) {
        PutU32(out, device.uiNumber);
        PutText(out, device.instance);
        PutU32(out, static_cast<std::uint32_t>(device.hardwareIds.size()));
        for (const std::string& id : device.hardwareIds) PutText(out, id);
    }
    const auto total = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(total >> (8 * i));
    return out;
}

// False for an answer that does not hold what it says it holds.
inline bool DecodeDevices(const std::uint8_t* data, std::size_t length, std::vector<Device>& devices) {
    std::size_t at = 0;
    auto u32 = [&](std::uint32_t& value) {
        if (length - at < 4) return false;
        value = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
        at += 4;
        return true;
    };
    auto text = [&](std::string& value) {
        std::uint32_t size = 0;
        if (!u32(size) || length - at < size) return false;
        value.assign(reinterpret_cast<const char*>(data + at), size);
        at += size;
        return true;
    };
    std::uint32_t total = 0, count = 0;
    if (!u32(total) || total != length || !u32(count)) return false;
    devices.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        Device device;
        std::uint32_t ids = 0;
        if (!u32(device.uiNumber) || !text(device.instance) || !u32(ids)) return false;
        for (std::uint32_t j = 0; j < ids; ++j) {
            std::string id;
            if (!text(id)) return false;
            device.hardwareIds.push_back(std::move(id));
        }
        devices.push_back(std::move(device));
    }
    return at == length;
}

}  // namespace syshost::setup
