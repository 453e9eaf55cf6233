// The reader thread of one USB reader (1 to 32), served through the reader interface library and the
// USB reader driver: its numbers, names, hand-over events, timing and channel, the model part and
// number of its PC/SC name, and the thread it starts for the next USB number once its reader opened.
#pragma once

#include <functional>
#include <memory>

#include "cardsvc/threads/pcsc_reader_thread.h"
#include "common/system/debug_output.h"

class CPcScMainThreadUsb : public CPcScReaderThread {
public:
    // Hands the thread of the next number to the thread manager.
    using AddReaderFn = std::function<BOOL(std::unique_ptr<CPcScMainThread>)>;

    CPcScMainThreadUsb(int number, AddReaderFn addReader);
    ~CPcScMainThreadUsb() override;

    void OnReaderOpen() override;
    DWORD GetReaderGroupMask() override;
    BOOL GetReaderName(std::string& name) override;
    int GetReaderNumber() override;
    void GetDriverPath(std::string& path) override;
    BOOL SetupReader() override;

private:
    int m_nNumber;
    AddReaderFn m_addReader;
    std::unique_ptr<CDebugOutput> m_pChannel;
};
