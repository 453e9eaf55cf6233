// The part of a signature-application object that speaks the card terminal's command set: frames each
// KT command, hands it to the transport and returns the raw answer. A reader without the maker's name
// has no transport, and every command then fails with 3, 00 05 without touching a reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quillet/kt/kt_transport_layer.h"

class C_KTCommandLayer {
public:
    explicit C_KTCommandLayer(const std::string& readerName);
    ~C_KTCommandLayer();
    C_KTCommandLayer(const C_KTCommandLayer&) = delete;
    C_KTCommandLayer& operator=(const C_KTCommandLayer&) = delete;

    bool HasTransport() const { return m_transport != nullptr; }

    // KT command `number` with `data`; the raw KtAnswer.
    ByteString Command(std::uint8_t number, const ByteString& data = {});
    // Opens the transport, then KT command 254.
    ByteString OPEN();
    // KT command 255, then closes the transport (also when the command failed).
    ByteString CLOSE();
    // One card APDU as KT command 14.
    ByteString TRANSPARENTCMD(const ByteString& apdu);
    // The reader whose card changes a wait watches through the reader observer: the transport's own
    // (empty when the transport has no reader to watch, and such a wait ends at once).
    std::string WatchedReader();

private:
    C_KTTransportLayer& Transport();

    std::unique_ptr<C_KTTransportLayer> m_transport;
};
