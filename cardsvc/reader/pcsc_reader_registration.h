// The reader's names in the smart-card subsystem: waiting for the driver's device name to be
// listed, the friendly name introduced for it, its entries in the service's reader groups chosen by
// the group mask (and out of the default group), the mask and friendly name from the reader's
// identification, and the removal of every recorded name when the reader is given up.
#pragma once

#include <array>
#include <string>

#include "platform/base/win_types.h"

struct CPcScReaderContext;

class CPcScReaderRegistration {
public:
    // Waits of the registration; tests shorten nothing, they run them on the platform clock.
    static constexpr DWORD kServiceWaitMs = 3000;
    static constexpr int kTries = 6;
    // The service's reader groups: bit n of a reader's group mask enters it in group n.
    static constexpr std::array<const char*, 8> kReaderGroups = {
        "VRNX Readers",         "VRNX Class 2 Readers",       "VRNX Class 3 Readers",   "VRNX ZKA-SIG Readers",
        "VRNX SASCIA Readers",  "VRNX Sec - Banking Readers", "VRNX Geldkarte Readers", "VRNX RFID Readers"};

    // The tries to find the device name end early, with nothing registered, when the reader's
    // workers stop or its reopen is asked (its device has gone).
    static void RegisterReaderGroups(CPcScReaderContext& context);
    static void RegisterReader(CPcScReaderContext& context, const std::string& deviceName, DWORD mask);
    static void ForgetReader(CPcScReaderContext& context);
    // Asks the host's resource manager to read the reader names again after a wait of `attempt`
    // seconds; TRUE when it did. FALSE at once when a stop or a reopen comes during the wait.
    static BOOL RepairMissingReader(CPcScReaderContext& context, int attempt);
    // The USB readers' group mask; sets the context's friendly name.
    static DWORD GetReaderGroupAutomatic(CPcScReaderContext& context);
};
