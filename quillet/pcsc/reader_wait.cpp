#include "quillet/pcsc/reader_wait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/clock.h"
#include "quillet/base/zka_sig_result.h"

namespace {

// One round of the status call: a cancel that the smart-card call missed (it came just before the
// call) is seen within this bound.
constexpr DWORD kRoundMs = 500;
// How long an unavailable reader is left alone before it is asked again.
constexpr DWORD kUnavailablePauseMs = 1000;

struct WaitSlot {
    std::mutex mutex;
    std::condition_variable wake;
    int waits = 0;
    bool cancelled = false;
    std::vector<SCARDCONTEXT> contexts;
};

std::mutex gSlotsMutex;
// One slot per reader name that was ever waited on; slots are never removed, so a cancel may hold one
// without the map's lock.
std::map<std::string, std::shared_ptr<WaitSlot>>& Slots() {
    static auto* slots = new std::map<std::string, std::shared_ptr<WaitSlot>>();
    return *slots;
}

std::shared_ptr<WaitSlot> SlotFor(const std::string& readerName, bool create) {
    std::lock_guard lock(gSlotsMutex);
    auto& slots = Slots();
    auto it = slots.find(readerName);
    if (it != slots.end()) return it->second;
    if (!create) return nullptr;
    return slots[readerName] = std::make_shared<WaitSlot>();
}

// A wait's entry in its slot for as long as it runs.
class RunningWait {
public:
    RunningWait(std::shared_ptr<WaitSlot> slot, SCARDCONTEXT context) : m_slot(std::move(slot)), m_context(context) {
        std::lock_guard lock(m_slot->mutex);
        ++m_slot->waits;
        m_slot->contexts.push_back(context);
    }
    ~RunningWait() {
        std::lock_guard lock(m_slot->mutex);
        auto& contexts = m_slot->contexts;
        contexts.erase(std::find(contexts.begin(), contexts.end(), m_context));
        // A cancel is for the waits that run when it comes, not for later ones.
        if (--m_slot->waits == 0) m_slot->cancelled = false;
    }
    RunningWait(const RunningWait&) = delete;
    RunningWait& operator=(const RunningWait&) = delete;

    void ThrowIfCancelled() {
        std::lock_guard lock(m_slot->mutex);
        if (m_slot->cancelled) throw C_ZkaSigException(3, Bytes({0x03, 0x03}));
    }
    // Waits up to `ms` unless a cancel comes first.
    void Pause(DWORD ms) {
        std::unique_lock lock(m_slot->mutex);
        m_slot->wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_slot->cancelled; });
    }

private:
    std::shared_ptr<WaitSlot> m_slot;
    SCARDCONTEXT m_context;
};

[[noreturn]] void ThrowScardFailure(LONG rc) {
    if (rc == SCARD_E_TIMEOUT) throw C_ZkaSigException(3, Bytes({0x03, 0x02}));
    if (rc == SCARD_E_CANCELLED) throw C_ZkaSigException(3, Bytes({0x03, 0x03}));
    throw C_ZkaSigException(1, Bytes({0xFF}));
}

}  // namespace

void WaitForCardEvent(SCARDCONTEXT context, const std::string& readerName, int timeoutMs, int& event) {
    RunningWait wait(SlotFor(readerName, true), context);
    const bool limited = timeoutMs > 0;
    std::uint64_t remaining = limited ? static_cast<std::uint64_t>(timeoutMs) : 0;
    std::uint64_t last = GetTickCount64();
    SCARD_READERSTATEA state{};
    state.szReader = readerName.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        wait.ThrowIfCancelled();
        const DWORD round = limited ? static_cast<DWORD>(std::min<std::uint64_t>(remaining, kRoundMs)) : kRoundMs;
        const LONG rc = SCardGetStatusChangeA(context, round, &state, 1);
        wait.ThrowIfCancelled();
        if (rc == SCARD_E_TIMEOUT) {
            if (limited && round >= remaining) ThrowScardFailure(rc);
        } else if (rc != SCARD_S_SUCCESS) {
            ThrowScardFailure(rc);
        } else if ((state.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0) {
            // No reader of that name now: asked again after a pause, from scratch.
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            wait.Pause(limited ? static_cast<DWORD>(std::min<std::uint64_t>(remaining, kUnavailablePauseMs))
                               : kUnavailablePauseMs);
            wait.ThrowIfCancelled();
        } else if (event != 1 && (state.dwEventState & SCARD_STATE_EMPTY) != 0) {
            event = 1;
            return;
        } else if (event != 0 && (state.dwEventState & SCARD_STATE_PRESENT) != 0) {
            event = 0;
            return;
        } else {
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        }
        if (limited) {
            const std::uint64_t now = GetTickCount64();
            const std::uint64_t spent = now - last;
            last = now;
            if (spent >= remaining) ThrowScardFailure(SCARD_E_TIMEOUT);
            remaining -= spent;
        }
    }
}

void CancelCardEventWaits(const std::string& readerName) {
    std::shared_ptr<WaitSlot> slot = SlotFor(readerName, false);
    if (!slot) return;
    std::vector<SCARDCONTEXT> contexts;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->waits == 0) return;
        slot->cancelled = true;
        contexts = slot->contexts;
    }
    slot->wake.notify_all();
    for (SCARDCONTEXT context : contexts) SCardCancel(context);
}

bool CardEventWaitRuns(const std::string& readerName) {
    std::shared_ptr<WaitSlot> slot = SlotFor(readerName, false);
    if (!slot) return false;
    std::lock_guard lock(slot->mutex);
    return slot->waits > 0;
}
