// Waiting for a card to come into or go out of a reader through the smart-card API's status changes
// (no card traffic), and ending such a wait from another thread. Each running wait is known under its
// reader name, so that the cancel export reaches it, and a cancel that comes while the wait is between
// two calls is kept until the wait sees it. Not the observer's map (reader_observer.h).
#pragma once

#include <string>

#include "platform/scard/winscard.h"

// Blocks until the card state of `readerName` differs from `event` (0 inserted, 1 removed; any other
// value reports the current state at once) and sets it. Throws C_ZkaSigException 3, 03 02 when the
// time (ms, 0 or less: none) runs out, 3, 03 03 when cancelled, 1, FF when a smart-card call fails.
void WaitForCardEvent(SCARDCONTEXT context, const std::string& readerName, int timeoutMs, int& event);

// Ends every wait that runs on that reader with 3, 03 03; without one, nothing happens.
void CancelCardEventWaits(const std::string& readerName);

// Whether a wait runs on that reader now (for tests that cancel one).
bool CardEventWaitRuns(const std::string& readerName);
