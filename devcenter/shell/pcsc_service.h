// The PC/SC service as the device manager sees it in the service control manager: installed or not,
// and its state. The status tree's other services derive from CPcScService as well.
#pragma once

#include <string>

#include "common/system/service_manager.h"

class CPcScService : public CServiceManager {
public:
    static constexpr int kNotInstalled = 100;
    static constexpr int kStatusUnreadable = 101;

    virtual std::string GetName() const = 0;
    // The device manager has no console: the service manager's progress lines go nowhere.
    BOOL Print(const char* /*format*/, CPrintValue = {}, CPrintValue = {}, CPrintValue = {}, CPrintValue = {},
               CPrintValue = {}) override {
        return TRUE;
    }
    // 100 when the configuration cannot be read (not installed), 101 when the status cannot be
    // read, else the state (SERVICE_STOPPED 1 to SERVICE_PAUSED 7).
    int GetState();
    BOOL IsInstalled();
};

class CKaviraPcScService : public CPcScService {
public:
    std::string GetName() const override { return "cardsvc"; }
};
