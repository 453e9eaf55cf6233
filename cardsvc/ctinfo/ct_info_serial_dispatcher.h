// The control-request executor as the virtual serial channel's dispatcher. The channel's far end
// is held by the service's own user (its port device must belong to that user), so its requests
// are that user's.
#pragma once

#include "cardsvc/ctinfo/caller_rights.h"
#include "cardsvc/ctinfo/ct_info_mgr.h"
#include "cardsvc/serial/wts_ser_frame.h"
#include "platform/base/user_identity.h"

class CtInfoSerialDispatcher : public IControlRequestDispatcher {
public:
    explicit CtInfoSerialDispatcher(CCtInfoMgr& manager) : m_manager(manager) {}
    DWORD Dispatch(const std::string& name, std::string& text) override {
        CtInfoCaller caller;
        caller.m_nUserId = platform::CurrentUserId();
        return m_manager.Dispatch(name, text, caller);
    }

private:
    CCtInfoMgr& m_manager;
};
