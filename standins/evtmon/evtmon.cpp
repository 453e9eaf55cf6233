// The card-event monitor of the older systems (stand-in): Start runs the keyboard reader's card
// watch, which sets "XX_CTAPI_CARD_MON_KB" on every card change, and answers non-zero when it
// runs; Stop ends it. Each Start wants its Stop; unloading ends what still runs.
#include "standins/kbcore/card_event_monitor.h"

namespace {

standin::CardEventMonitor& Monitor() {
    static standin::CardEventMonitor monitor;
    return monitor;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int Start() { return Monitor().Start() ? 1 : 0; }

extern "C" __attribute__((visibility("default"))) int Stop() {
    if (!Monitor().Running()) return 0;
    Monitor().Stop();
    return 1;
}
