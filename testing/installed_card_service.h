// The PC/SC service installed in a root as the machine runs it: the root made by the suite's set-up
// program (kavira-setup) from the build, which installs the service with "/Service"; its log switched on,
// started and, at the end, stopped by the host's service control manager. Shared by the service's
// multi-process tests, the demo and the benchmarks; the root is the caller's (KAVIRA_ROOT).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace testing_support {

// The root's PC/SC service ("cardsvc") through the host's service control manager: its state
// (SERVICE_RUNNING, ...; 0 when it cannot be read), and a control code sent (0 starts it), TRUE when the
// manager took it.
DWORD CardServiceState();
BOOL ControlCardService(DWORD control);

class InstalledCardService {
public:
    // `programs`: the folder of the built program and libraries (empty: this program's own folder).
    explicit InstalledCardService(std::filesystem::path root, std::filesystem::path programs = {})
        : root_(std::move(root)), programs_(std::move(programs)) {}
    // Stops the service when it runs.
    ~InstalledCardService();
    InstalledCardService(const InstalledCardService&) = delete;
    InstalledCardService& operator=(const InstalledCardService&) = delete;

    // Makes the root with the suite's set-up program, once: the system folder (the language files, the
    // machine's CT-API library, ...), the install folder, the components and the service installed.
    // False with Error().
    bool Install();
    // Install (when not done yet), writes the settings to the product key and the log switches, and
    // starts the service. False with Error() when a step failed.
    bool Start(const std::vector<std::pair<const char*, DWORD>>& settings = {});
    // ControlCardService and CardServiceState.
    BOOL Control(DWORD control) { return ControlCardService(control); }
    DWORD State() { return CardServiceState(); }
    // Stops it and waits (bounded) until it is stopped.
    bool Stop();
    // The running service's process, 0 when none.
    int Pid() const;
    // A channel's log ("PC-SC USB01"); at most its last `tail` characters.
    std::string Log(const std::string& channel, std::size_t tail = 6000) const;
    const std::string& Error() const { return error_; }

private:
    std::filesystem::path root_;
    std::filesystem::path programs_;
    std::string error_;
    bool installed_ = false;
    bool started_ = false;
};

}  // namespace testing_support
