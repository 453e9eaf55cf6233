// A reader object whose device is a transport (reader_transport.h): the hand-over, the CT-BCS layer
// and the TCOS conversion of the library over any way to the reader. Card changes and key presses
// the transport reports become card tracking and key events.
#pragma once

#include <memory>
#include <mutex>

#include "rdrlink32/reader/ct_api_tcos.h"
#include "rdrlink32/reader/reader_transport.h"

class CCtApiTransportReader : public CCtApiTcos, private CReaderEventSink {
public:
    CCtApiTransportReader(ReaderId readerId, std::unique_ptr<CReaderTransport> transport);
    ~CCtApiTransportReader() override;

    signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                            WORD& lenr) override;
    void TransmitRequest(CCtRequestObj& request) override;
    void CloseDevice() override;
    BOOL OpenDevice() override;
    std::string GetReaderTag() override { return transport_->ReaderTag(); }
    void CardStatusChanged(int inserted) override { CCtApiTcos::CardStatusChanged(inserted); }

private:
    void KeyPressed(DWORD word) override { SendKeyToPipe(word); }

    std::unique_ptr<CReaderTransport> transport_;
    std::mutex exchange_;
    bool open_ = false;
};
