// The service program's command-line switches. A switch is the whole rest of the line after a "-"
// or "/", compared without regard to case, so only the last thing on a line can be a switch.
#pragma once

#include <string>

enum class ServiceAction { Run, UnregServer, RegServer, Service };

struct ServiceSwitches {
    ServiceAction action = ServiceAction::Run;
    // "Debug": a local server that stays up when its last client leaves.
    bool debug = false;
};

// The first registering switch ends the scan; "Debug" before it (or alone) is remembered.
ServiceSwitches ScanServiceSwitches(const std::string& commandLine);
