// What a reader's workers ask of the reader line their reader belongs to (the reader thread that
// owns the context): its names and numbers, its reader groups, its options, and word that the reader
// has been opened. The reader lines implement it; the workers see no more of them.
#pragma once

#include <string>

#include "platform/base/win_types.h"

class IPcScReaderLine {
public:
    // Called by the CT-API worker each time the reader has been opened.
    virtual void OnReaderOpen() = 0;
    // The reader's group mask; also sets the friendly name.
    virtual DWORD GetReaderGroupMask() = 0;
    // The model part of the PC/SC device name.
    virtual BOOL GetReaderName(std::string& name) = 0;
    // The number part of the PC/SC device name.
    virtual int GetReaderNumber() = 0;
    // Refreshes the buzzer and backlight values of the context.
    virtual void QueryReaderOptions() = 0;

protected:
    ~IPcScReaderLine() = default;
};
