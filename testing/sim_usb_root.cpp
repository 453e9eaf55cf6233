#include "testing/sim_usb_root.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/client/devices/kernel_control.h"
#include "rdrwire/raw_channel.h"
#include "testing/kernel_fixture.h"

namespace testing_support {
namespace {

// The product ids of the simulated readers (vendor 4E2B).
constexpr const char* kProducts[] = {"0100", "0200", "0300", "0400", "9102"};
constexpr auto kDeviceWait = std::chrono::seconds(30);

}  // namespace

SimUsbRoot::SimUsbRoot() = default;

SimUsbRoot::~SimUsbRoot() = default;

bool SimUsbRoot::Start() {
    RegisterDriverService("rdrwire", "rdrwire");
    for (const char* product : kProducts)
        RegisterDeviceService(std::string("USB\\VID_4E2B&PID_") + product, "rdrwire");
    using registry_values::Root;
    const std::string line = CReaderPortMgr::GetLineKey(eReaderLineUsb);
    if (!registry_values::WriteDword(Root::Machine, line, "Installed", 1)) {
        error_ = "the USB reader line cannot be registered";
        return false;
    }
    if (!control_.EnsureRunning()) {
        error_ = "the simulator does not start: " + control_.LastError();
        return false;
    }
    return true;
}

bool SimUsbRoot::WaitForDevices(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kDeviceWait;
    for (;;) {
        std::vector<std::string> paths;
        platform::client::ListDeviceInterfaces(rdrwire::kReaderInterfaceClass, paths);
        if (paths.size() == count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::uint32_t> SimUsbRoot::Plug(const std::string& model) {
    auto reader = control_.Plug(model);
    if (!reader) {
        error_ = "plug " + model + ": " + control_.LastError();
        return std::nullopt;
    }
    if (!WaitForDevices(plugged_ + 1)) {
        error_ = "the driver did not take up the " + model + " reader";
        return std::nullopt;
    }
    ++plugged_;
    return reader;
}

std::optional<std::uint32_t> SimUsbRoot::Replug(std::uint32_t reader) {
    auto again = control_.Replug(reader);
    if (!again) {
        error_ = "replug: " + control_.LastError();
        return std::nullopt;
    }
    if (!WaitForDevices(plugged_ + 1)) {
        error_ = "the driver did not take up the replugged reader";
        return std::nullopt;
    }
    ++plugged_;
    return again;
}

bool SimUsbRoot::Unplug(std::uint32_t reader) {
    if (!control_.Unplug(reader)) {
        error_ = control_.LastError();
        return false;
    }
    --plugged_;
    return WaitForDevices(plugged_);
}

bool SimUsbRoot::Left() {
    if (plugged_ > 0) --plugged_;
    return WaitForDevices(plugged_);
}

}  // namespace testing_support
