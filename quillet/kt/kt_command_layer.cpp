/*
 * Turns each terminal command into a frame and passes it to the transport, which the constructor
 * makes only for a reader name containing VARNOX. Every command reaches it through Transport(),
 * which throws when there is none.
 */
#include "quillet/kt/kt_command_layer.h"

#include "quillet/kt/kt_command.h"

C_KTCommandLayer::C_KTCommandLayer(const std::string& readerName) {
    if (readerName.find("VARNOX") != std::string::npos) m_transport = MakeKtTransport(readerName);
}

C_KTCommandLayer::~C_KTCommandLayer() = default;

C_KTTransportLayer& C_KTCommandLayer::Transport() {
    if (!m_transport) throw C_ZkaSigException(zka_result::NoObject());
    return *m_transport;
}

ByteString C_KTCommandLayer::Command(std::uint8_t number, const ByteString& data) {
    C_KTTransportLayer& transport = Transport();
    return transport.TransmitKtCommand(KtCommand(number, data));
}

ByteString C_KTCommandLayer::OPEN() {
    // The transport has to be open before command 254 can go through it.
    Transport().Open();
    return Command(kKtOpen);
}

ByteString C_KTCommandLayer::CLOSE() {
    C_KTTransportLayer& transport = Transport();
    ByteString answer;
    try {
        answer = Command(kKtClose);
    } catch (...) {
        // Closed before the exception travels on, so a failed command 255 does not leave the
        // transport open.
        transport.Close();
        throw;
    }
    transport.Close();
    return answer;
}

ByteString C_KTCommandLayer::TRANSPARENTCMD(const ByteString& apdu) { return Transport().TransmitIccCommand(apdu); }

std::string C_KTCommandLayer::WatchedReader() { return Transport().WatchedReader(); }
