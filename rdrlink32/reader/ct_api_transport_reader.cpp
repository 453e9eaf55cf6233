/*
 * Runs CT-API exchanges through a transport. The mutex exchange_ is held while the device is
 * opened, closed or used, so these steps never overlap. An exchange on a device that is not open
 * ends with ERR_HTSI and does not reach the transport.
 */
#include "rdrlink32/reader/ct_api_transport_reader.h"

CCtApiTransportReader::CCtApiTransportReader(ReaderId readerId, std::unique_ptr<CReaderTransport> transport)
    : CCtApiTcos(readerId), transport_(std::move(transport)) {}

CCtApiTransportReader::~CCtApiTransportReader() { CloseDevice(); }

BOOL CCtApiTransportReader::OpenDevice() {
    std::lock_guard guard(exchange_);
    FileSystem().SetOwnerReader(this);
    open_ = transport_->Open(*this) != 0;
    return open_ ? TRUE : FALSE;
}

void CCtApiTransportReader::CloseDevice() {
    std::lock_guard guard(exchange_);
    // The destructor comes here too, so a device that is already closed must not reach the
    // transport's Close a second time.
    if (!open_) return;
    open_ = false;
    transport_->Close();
}

signed char CCtApiTransportReader::TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc,
                                               BYTE* response, WORD& lenr) {
    std::lock_guard guard(exchange_);
    if (!open_) {
        lenr = 0;
        return ERR_HTSI;
    }
    return transport_->Exchange(dad, sad, command, lenc, response, lenr);
}

void CCtApiTransportReader::TransmitRequest(CCtRequestObj& request) {
    BYTE dad = request.GetDad(), sad = request.GetSad();
    WORD length = request.GetBufferSize();
    signed char result = ERR_HTSI;
    {
        std::lock_guard guard(exchange_);
        if (open_)
            result = transport_->Exchange(dad, sad, request.GetCommand(), request.GetCommandLength(),
                                          request.GetResponse(), length);
    }
    // The lock ends with the block above, so the request is completed without holding exchange_,
    // and also when the device was closed.
    request.CompleteExchange(result, length, dad, sad);
}
