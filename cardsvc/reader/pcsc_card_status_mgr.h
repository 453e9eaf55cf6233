// The per-reader worker that keeps the driver's card-inserted and card-released events true: it asks
// the reader for the card whenever the reader library signals a card change, and at a fixed
// interval otherwise, and switches the events, the reader's PC/SC state and its activation id.
#pragma once

#include "platform/base/win_types.h"

struct CPcScReaderContext;

class CPcScCardStatusMgr {
public:
    virtual ~CPcScCardStatusMgr() = default;

    // The worker: makes the manager, publishes it in the context while it runs.
    static DWORD Worker(CPcScReaderContext* context);
    void Run(CPcScReaderContext* context);
    // The card counts as released (or not) from the next pass on.
    BOOL SetCardReleased(BOOL released);
    // removed: non-zero for removed. TRUE when the state changed. `keepCard`: the card itself stays
    // as it is (a CT-API client holds it): its activation id and protection code are left alone.
    static BOOL SetCtStatus(CPcScReaderContext* context, BOOL removed, BOOL keepCard = FALSE);
    // 1 when no card, 0 when one is present (the driver's card-inserted event).
    static int IsCardAbsent(CPcScReaderContext* context);
    // One look at the card (under the CT lock, with the CT-API open): asks the reader and switches
    // the events when the card changed. The reader thread takes one look itself before the reader's
    // names are published, so that the first state anyone reads is the card's. While a CT-API client
    // holds the reader the card is reported removed (untouched), and inserted again, as a new card,
    // once the hold ends.
    static void CheckCard(CPcScReaderContext* context);

private:
    CPcScReaderContext* m_pContext = nullptr;
};
