#include "testing/sim_usb_root.h"

#include <chrono>
#include <deque>
#include <fstream>
#include <thread>
#include <vector>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/root.h"
#include "platform/client/devices/kernel_control.h"
#include "rdrwire/raw_channel.h"
#include "testing/kernel_fixture.h"

namespace testing_support {
namespace {

// The product ids of the simulated readers (vendor 4E2B).
constexpr const char* kProducts[] = {"0100", "0200", "0300", "0400", "9102"};
constexpr auto kDeviceWait = std::chrono::seconds(30);

// The host's last lines about devices (arrivals, starts, removals, driver faults): on a failed wait
// they tell whether the device reached the bus, its driver, or waited behind another's removal.
std::string HostDeviceLines() {
    std::ifstream log(platform::RootFolder() / "log" / "syshost.log");
    std::deque<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        if (line.find("device") == std::string::npos && line.find("USB") == std::string::npos &&
            line.find("PnP") == std::string::npos)
            continue;
        lines.push_back(line);
        if (lines.size() > 40) lines.pop_front();
    }
    std::string text;
    for (const auto& line : lines) text += "\n  " + line;
    return text;
}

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

std::string SimUsbRoot::Situation(std::size_t expected) {
    std::vector<std::string> paths;
    platform::client::ListDeviceInterfaces(rdrwire::kReaderInterfaceClass, paths);
    std::string text = "; " + std::to_string(paths.size()) + " reader devices, " + std::to_string(expected) +
                       " awaited; the simulator's readers:";
    for (const auto& line : control_.List()) text += "\n  " + line;
    return text + "\nthe host's device lines:" + HostDeviceLines();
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
    // With no reader plugged the host idles out after its time without a client, and the simulator
    // goes with it: a slow step since Start (the set-up on a loaded machine) may have outlasted it.
    // The plug starts it again then, as kvsim does for every request.
    if (plugged_ == 0 && !control_.EnsureRunning()) {
        error_ = "plug " + model + ": the simulator does not start: " + control_.LastError();
        return std::nullopt;
    }
    auto reader = control_.Plug(model);
    if (!reader) {
        error_ = "plug " + model + ": " + control_.LastError();
        return std::nullopt;
    }
    if (!WaitForDevices(plugged_ + 1)) {
        error_ = "the driver did not take up the " + model + " reader" + Situation(plugged_ + 1);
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
        error_ = "the driver did not take up the replugged reader" + Situation(plugged_ + 1);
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
    if (WaitForDevices(plugged_)) return true;
    error_ = "the driver's device did not go" + Situation(plugged_);
    return false;
}

bool SimUsbRoot::Left() {
    if (plugged_ > 0) --plugged_;
    if (WaitForDevices(plugged_)) return true;
    error_ = "the driver's device did not go" + Situation(plugged_);
    return false;
}

}  // namespace testing_support
