// The seam between a reader object and the way to its reader: the block protocol over the USB
// driver's raw channel, a serial port, a scripted reader in tests. A transport opens and closes the
// device, makes one CT-API exchange at a time, and tells its sink about card changes and key
// presses that the reader reports on its own. It knows nothing of the hand-over or of CT-BCS.
#pragma once

#include <string>

#include "platform/base/win_types.h"

class CReaderEventSink {
public:
    virtual ~CReaderEventSink() = default;
    // 1 a card was inserted, 0 it was removed. May come from the transport's own thread.
    virtual void CardStatusChanged(int inserted) = 0;
    // A key on the reader (a KeyEvent word without extra bytes). May come from its own thread.
    virtual void KeyPressed(DWORD word) = 0;
};

class CReaderTransport {
public:
    virtual ~CReaderTransport() = default;

    // Opens the device: non-zero on success; may throw the suite's exception (code 7 when the
    // reader refuses the connection).
    virtual BOOL Open(CReaderEventSink& sink) = 0;
    virtual void Close() = 0;
    // One exchange: `dad` and `sad` address the command and are set to the answer's addresses;
    // `lenr` is the room in `response` on entry and the answer's length on return. Never writes
    // more than the room. A CT-API result.
    virtual signed char Exchange(BYTE& dad, BYTE& sad, const BYTE* command, WORD lenc, BYTE* response,
                                 WORD& lenr) = 0;
    // The reader line's tag for the terminal's files ("KVUSB", ...).
    virtual std::string ReaderTag() const = 0;
};
