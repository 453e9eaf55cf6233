// A root whose system host carries the USB reader driver and the reader simulator: simulated USB
// readers plugged here become the driver's reader devices, which the reader library opens by their
// raw channel. Shared by the multi-process tests, the demo and the benchmarks; the root itself is
// the caller's (KAVIRA_ROOT, its user privileged there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "simulator/control/sim_control.h"

namespace testing_support {

class SimUsbRoot {
public:
    SimUsbRoot();
    ~SimUsbRoot();
    SimUsbRoot(const SimUsbRoot&) = delete;
    SimUsbRoot& operator=(const SimUsbRoot&) = delete;

    // Registers the driver for every simulated product id and the USB reader line, and starts the
    // simulator inside the root's host. False (with the reason in Error) when it could not.
    bool Start();
    // Plugs a reader of that model and waits (bounded) until the driver serves it: its number, or
    // nullopt. The simulator is started again when its host, holding no reader, idled out since.
    std::optional<std::uint32_t> Plug(const std::string& model);
    // Takes the reader off the bus and waits (bounded) until the driver's device is gone.
    bool Unplug(std::uint32_t reader);
    // A reader that left plugged again with the module memory it kept; waits (bounded) until the
    // driver serves it: its new number, or nullopt.
    std::optional<std::uint32_t> Replug(std::uint32_t reader);
    // A reader that left the bus by itself (a scripted unplug): waits (bounded) until its device is gone.
    bool Left();

    sim::control::SimControl& Control() { return control_; }
    const std::string& Error() const { return error_; }

private:
    bool WaitForDevices(std::size_t count);
    // For a failed wait: the reader devices there are, the simulator's readers and the host's
    // device lines.
    std::string Situation(std::size_t expected);

    sim::control::SimControl control_;
    std::string error_;
    std::size_t plugged_ = 0;
};

}  // namespace testing_support
