// What the service module needs of the thread manager: start and stop every reader thread. The
// power events and the end of the message loop go through it, so the module can be tested alone.
#pragma once

#include "platform/base/win_types.h"

class CDebugOutput;

class IReaderThreadControl {
public:
    virtual ~IReaderThreadControl() = default;
    virtual BOOL StartThreads(CDebugOutput* debug) = 0;
    virtual BOOL StopThreads() = 0;
};
