// Facts about the machine and the process that the system's reports and session checks ask for:
// processor vendor, battery, virtual-machine make, elevation and the user of a process. Nothing
// here probes hardware with special instructions or I/O ports; the answers come from what Linux
// reports, or from the root when the emulated machine brings its own facts.
#pragma once

#include <optional>
#include <string>

#include "platform/base/win_types.h"

namespace platform {

// The 12-character vendor text of the processor ("GenuineIntel", "AuthenticAMD"); empty when the
// processor does not tell.
std::string CpuVendor();

// The firmware's (DMI) system vendor and product name. Read from <root>/sys/class/dmi/id when the
// root has that folder (an emulated machine), else from /sys/class/dmi/id; empty when unreadable.
struct DmiFacts {
    std::string vendor;
    std::string product;
};
DmiFacts ReadDmiFacts();
// The machine is a VMware virtual machine / a Microsoft Virtual PC or Hyper-V guest, by its DMI.
bool IsVMwareMachine();
bool IsVirtualPcMachine();

// A power supply of type "Battery" is present (<root>/sys/class/power_supply when the root has
// it, else /sys/class/power_supply).
bool HasSystemBattery();

// The process runs with the rights of the machine's administrator: its user is privileged
// (platform/base/user_identity.h).
bool IsProcessElevated();

// The account that owns the process (0: this process) and the machine's name as its domain;
// nothing when the process does not exist.
struct AccountName {
    std::string domain;
    std::string user;
};
std::optional<AccountName> ProcessAccount(DWORD processId);

}  // namespace platform
