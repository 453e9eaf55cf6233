// The search for a platform reader on the serial ports, made by USB reader object 1 when it finds
// no USB reader 1: the port remembered last is tried first, then COM1 up to the highest port the
// machine's setting names. Each port is probed on a thread of its own with the probe message of the
// two platforms; the first port that answers is opened through its platform library and remembered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/base/win_types.h"
#include "rdrlink32/platforms/platform_reader.h"

class CDebugOutput;

// What the probe thread and its caller share.
struct CComProbeRecord {
    std::atomic<DWORD> kind{7};  // 7 no answer yet, 5 or 6 a platform answered, 8 no reader
    CDebugOutput* channel = nullptr;
    WORD port = 0;
    // Set by the caller when it stops waiting: the probe ends at its next step.
    std::atomic<bool> abandoned{false};
};

class CSerialReaderSearch {
public:
    // How long the caller waits for a probe; the probe's own steps are bounded well inside it.
    static constexpr DWORD kProbeMs = 2000;
    // How long the probe waits for the answer to arrive after its message.
    static constexpr DWORD kAnswerWindowMs = 1000;
    // The pause before the open, by kind (the reader needs it after the probe).
    static constexpr DWORD kDelayKind5Ms = 8000;
    static constexpr DWORD kDelayKind6Ms = 2000;

    CSerialReaderSearch(CPlatformReader& platform, CDebugOutput* channel) : platform_(platform), channel_(channel) {}

    // True when a serial reader was found and opened; the platform reader then holds its kind and
    // "\\.\COMn" as its device name. The suite's exception of the open (no padcore32) passes through.
    BOOL SearchSerialReader();
    BOOL TrySerialPort(WORD port);
    DWORD CheckSerialPort(WORD port);
    static void ThreadCheckComPort(CComProbeRecord& record);

private:
    void Log(const std::string& text) const;

    CPlatformReader& platform_;
    CDebugOutput* channel_;
};
