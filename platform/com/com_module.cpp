/*
 * Constructing a module publishes it through one atomic pointer, while each module counts its own
 * locks.
 */
#include "platform/com/com_module.h"

namespace {

std::atomic<CComModule*> g_module{nullptr};

}  // namespace

CComModule::CComModule() { g_module.store(this); }

CComModule::~CComModule() {
    CComModule* self = this;
    // Clears the pointer only if it still holds this module, so destroying an older one leaves a
    // newer one current.
    g_module.compare_exchange_strong(self, nullptr);
}

LONG CComModule::Lock() { return ++m_nLockCnt; }

LONG CComModule::Unlock() { return --m_nLockCnt; }

namespace platform::com {

CComModule* CurrentModule() { return g_module.load(); }

}  // namespace platform::com
