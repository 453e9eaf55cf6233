// The keyboard reader's card-event monitor as its own libraries run it: a thread that watches the
// slot on the keyboard line and keeps two named events of the calling user, "XX_CTAPI_CARD_MON_KB"
// (set on every card change; the reader library resets it) and "XX_CTAPI_CARD_MON_STAT_KB" (set
// exactly while a card is in). Counted starts and stops; the last stop joins the thread.
#pragma once

#include <mutex>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace standin {

inline constexpr const char* kCardMonitorEventName = "XX_CTAPI_CARD_MON_KB";
inline constexpr const char* kCardStatusEventName = "XX_CTAPI_CARD_MON_STAT_KB";

class CardEventMonitor {
public:
    CardEventMonitor() = default;
    ~CardEventMonitor();
    CardEventMonitor(const CardEventMonitor&) = delete;
    CardEventMonitor& operator=(const CardEventMonitor&) = delete;

    // Runs the monitor (or counts one more user of it): the events exist and show the slot's state
    // when it returns true. False when the line or the events cannot be had.
    bool Start();
    // One user fewer; the last one ends the thread and gives the events back.
    void Stop();
    bool Running();

private:
    // Makes the thread's per-thread records of the platform client (one host call of each kind).
    static void PrepareThread();
    void Run(std::stop_token stop);
    void StopNow();

    std::mutex mutex_;
    int users_ = 0;
    HANDLE changed_ = nullptr;
    HANDLE status_ = nullptr;
    platform::UniqueFd line_, wake_;
    std::jthread thread_;
};

}  // namespace standin
