// The reader thread of one slot of the box reader (slots 1 and 2), served through the box reader's
// own CT-API library: its numbers, names and channel. Both slots share one connection: slot 1 opens
// it, slot 2 follows it; neither hands the reader over nor gets card events (its status is polled).
#pragma once

#include <memory>

#include "cardsvc/threads/pcsc_reader_thread.h"
#include "common/system/debug_output.h"

class CPcScMainThreadPalvio : public CPcScReaderThread {
public:
    // Slot `number` (1), with a connection of its own.
    explicit CPcScMainThreadPalvio(int number);
    // The next slot, sharing the connection of `firstSlot`.
    explicit CPcScMainThreadPalvio(CPcScReaderContext& firstSlot);
    ~CPcScMainThreadPalvio() override;

    DWORD GetReaderGroupMask() override;
    BOOL GetReaderName(std::string& name) override;
    int GetReaderNumber() override;
    BOOL SetupReader() override;

private:
    void Init(int number, const char* channelFormat);

    int m_nNumber = 1;
    std::unique_ptr<CDebugOutput> m_pChannel;
};
