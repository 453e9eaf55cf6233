/*
 * Keeps the thread manager pointer in an atomic and passes each newly set one on to the single
 * CCtInfoMgr, built on first use.
 */
#include "cardsvc/com/service_objects.h"

#include <atomic>

#include "cardsvc/ctinfo/ct_info_mgr.h"

namespace {
std::atomic<CPcScThreadMgr*> g_threads{nullptr};
}

CPcScThreadMgr* ServiceThreadMgr() { return g_threads.load(); }

CCtInfoMgr& ServiceCtInfoMgr() {
    static CCtInfoMgr manager;
    return manager;
}

void SetServiceThreadMgr(CPcScThreadMgr* threads) {
    g_threads = threads;
    ServiceCtInfoMgr().SetThreadMgr(threads);
}
