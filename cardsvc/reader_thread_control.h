// What the service module needs of the thread manager: start and stop every reader thread. The
// power events and the end of the message loop go through it, so the module can be tested alone.
#pragma once

class CDebugOutput;

class IReaderThreadControl {
public:
    virtual ~IReaderThreadControl() = default;
    virtual void StartThreads(CDebugOutput* debug) = 0;
    virtual void StopThreads() = 0;
};
