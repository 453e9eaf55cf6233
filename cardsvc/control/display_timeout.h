// The display time-out of a TRX-platform reader whose display has a back-light: the last value read
// from the reader, set on request and read back. Not the reader escape itself (the vendor codes').
#pragma once

#include <atomic>
#include <string>

#include "platform/base/win_types.h"

struct CPcScReaderContext;

class CDisplayTimeout {
public:
    // The control code of the reader options and the time-out's option number.
    static constexpr DWORD kReaderOptions = 0x31307C;
    static constexpr BYTE kOptionDisplayTimeout = 0x32;

    CDisplayTimeout() = default;
    void SetContext(CPcScReaderContext* context) { m_pContext = context; }

    // The stored time-out: -1 when not available, else in milliseconds (flag set) or seconds.
    int Get(BOOL milliseconds) const;
    // Sends the new time-out (its low 8 bits of seconds) and reads it back; TRUE when the reader
    // accepted it.
    BOOL Set(DWORD value, BOOL milliseconds);
    // Asks the reader for its time-out; the new stored value.
    int Read();

private:
    void Log(const std::string& text) const;

    CPcScReaderContext* m_pContext = nullptr;
    std::atomic<int> m_nTimeout{-1};
};
