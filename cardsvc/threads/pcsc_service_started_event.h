// The event the service sets once all its reader threads have been started: the device manager
// waits for it. Machine-wide, never prefixed with "Local\".
#pragma once

#include <string>

#include "common/system/named_event.h"

class CNamedEventPcScServiceStarted : public CNamedEvent {
public:
    CNamedEventPcScServiceStarted() { SetSessionLocal(FALSE); }
    std::string GetName() const override { return "XX_PCSC_SERVICE_STARTED"; }
};
