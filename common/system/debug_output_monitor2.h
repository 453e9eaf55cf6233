// The monitor channel: hands each line to the outside debug monitor library "QelMonEx.dll"
// through its export ProtOut. Without the library or its export the channel stays silent.
#pragma once

#include <string>

#include "common/system/debug_output.h"
#include "platform/base/library.h"

class CDebugOutputMonitor2 : public CDebugOutput {
public:
    // ProtOut (0, tag, line); the result is not used.
    using ProtOutFunction = int (*)(int, const char*, const char*);

    CDebugOutputMonitor2() = default;
    // An attached monitor library stays loaded for the life of the process.
    ~CDebugOutputMonitor2() override;

    void Write(const char* text, BOOL newline) override;
    virtual void WriteLine(const char* line);

    // Keeps at most 63 characters of the tag, loads the monitor and binds ProtOut; 1 when both
    // worked (a library without the export is released again).
    BOOL AttachMonitor(const char* tag);
    BOOL DetachMonitor();
    BOOL IsAttached() const { return output_ != nullptr; }

private:
    std::string tag_;
    platform::Library library_;
    ProtOutFunction output_ = nullptr;
};
