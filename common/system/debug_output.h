// A debug channel: a stream-style object that takes texts and numbers and hands them to its sink.
// This base collects the text and drops it; the file and monitor channels are its subclasses,
// and CreateDebugOutput chooses one from the registry.
#pragma once

#include <mutex>
#include <string>

#include "common/system/perf_timer.h"
#include "platform/base/win_types.h"

class CDebugOutput {
public:
    CDebugOutput();
    virtual ~CDebugOutput() = default;
    CDebugOutput(const CDebugOutput&) = delete;
    CDebugOutput& operator=(const CDebugOutput&) = delete;

    // Appends the text (and "\n" with the flag) and flushes it; "<CLEAR>" empties the pending
    // text. Ignored for no text or a disabled channel.
    virtual void Write(const char* text, BOOL newline);
    // Hands the pending text to the sink; the base drops it.
    virtual BOOL Flush(std::string& pending);
    virtual BOOL Close();

    // The chainable writers; none throws.
    CDebugOutput& WriteText(const char* text);
    CDebugOutput& WriteText(const std::string& text) { return WriteText(text.c_str()); }
    CDebugOutput& WriteDec(int value);
    CDebugOutput& WriteHexByte(BYTE value);
    CDebugOutput& WriteHexDword(DWORD value);
    CDebugOutput& FormatDec(int value, BOOL newline = FALSE);
    CDebugOutput& FormatHex(DWORD value, int digits, BOOL newline = FALSE);

    BOOL HasOutput() const { return hasOutput_; }
    BOOL IsEnabled() const { return enabled_; }

protected:
    // Milliseconds since the channel was made.
    double ElapsedMs() const { return stopwatch_.ElapsedMs(); }

private:
    std::string pending_;
    BOOL hasOutput_ = FALSE;
    BOOL enabled_ = TRUE;
    std::mutex lock_;
    CPerfTimer stopwatch_{TRUE};
};

// A channel without a sink: what a deliverable gets while logging is off.
class CDebugOutputDummy : public CDebugOutput {};
