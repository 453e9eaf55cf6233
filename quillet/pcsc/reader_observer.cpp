#include "quillet/pcsc/reader_observer.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "quillet/base/zka_sig_result.h"
#include "quillet/kt/kt_reader_name.h"
#include "quillet/pcsc/reader_wait.h"

namespace {

std::mutex gMapMutex;
// The ReaderObserverMap. Its observers live until the library unloads; a wait holds one without the
// map's lock, while a cancel on another thread looks in the map.
std::map<std::string, std::unique_ptr<C_ReaderObserver>>& ReaderObserverMap() {
    static std::map<std::string, std::unique_ptr<C_ReaderObserver>> map;
    return map;
}

}  // namespace

C_ReaderObserver::~C_ReaderObserver() {
    if (m_context != 0) SCardReleaseContext(m_context);
}

void C_ReaderObserver::Wait(int timeoutMs, int& event) {
    if (m_context == 0) {
        const LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
        if (rc != SCARD_S_SUCCESS) {
            m_context = 0;
            if (rc == SCARD_E_TIMEOUT) throw C_ZkaSigException(3, Bytes({0x03, 0x02}));
            if (rc == SCARD_E_CANCELLED) throw C_ZkaSigException(3, Bytes({0x03, 0x03}));
            throw C_ZkaSigException(1, Bytes({0xFF}));
        }
    }
    WaitForCardEvent(m_context, m_readerName, timeoutMs, event);
}

void C_ReaderObserver::Cancel() { CancelCardEventWaits(m_readerName); }

void ObserverWait(const std::string& readerName, int timeoutMs, int& event) {
    const std::string name = ReaderNameFromKtName(readerName);
    if (name.empty()) return;
    C_ReaderObserver* observer = nullptr;
    {
        std::lock_guard lock(gMapMutex);
        auto& slot = ReaderObserverMap()[name];
        if (!slot) slot = std::make_unique<C_ReaderObserver>(name);
        observer = slot.get();
        ++observer->m_waits;
    }
    struct Held {
        C_ReaderObserver* observer;
        ~Held() {
            std::lock_guard lock(gMapMutex);
            --observer->m_waits;
        }
    } held{observer};
    observer->Wait(timeoutMs, event);
}

void PrepareReaderObservers() { ReaderObserverMap(); }

void ReleaseReaderObservers() {
    std::vector<std::unique_ptr<C_ReaderObserver>> released;
    {
        std::lock_guard lock(gMapMutex);
        auto& map = ReaderObserverMap();
        for (auto it = map.begin(); it != map.end();) {
            if (it->second->m_waits > 0) {
                CancelCardEventWaits(it->first);
                ++it;
            } else {
                released.push_back(std::move(it->second));
                it = map.erase(it);
            }
        }
    }
    // Their contexts are released outside the lock: a release is a call to the service.
}

void ObserverCancel(const std::string& readerName) {
    const std::string name = ReaderNameFromKtName(readerName);
    if (name.empty()) return;
    // Every wait on the reader ends, also one that runs through the opened transport.
    CancelCardEventWaits(name);
}
