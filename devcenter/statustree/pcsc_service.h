// The PC/SC service as the device manager sees it in the service control manager: installed or not,
// and its state. The status tree's other services derive from CPcScService as well.
#pragma once

#include <string>
#include <utility>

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

// Any service, by the name it was made with.
class CKaviraPcScServiceEx : public CPcScService {
public:
    explicit CKaviraPcScServiceEx(std::string name) : m_strName(std::move(name)) {}
    std::string GetName() const override { return m_strName; }

private:
    std::string m_strName;
};

// The system's smart-card service.
class CMsPcScService : public CPcScService {
public:
    std::string GetName() const override { return "ScardSvr"; }
};
