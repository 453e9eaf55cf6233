#include "quillet/kt_transport_layer.h"

#include <mutex>

#include "quillet/kt_command.h"

namespace {

std::mutex gFactoryMutex;
KtTransportFactory gFactory;

}  // namespace

ByteString C_KTTransportLayer::TransmitIccCommand(const ByteString& apdu) {
    return TransmitKtCommand(KtCommand(kKtTransparentCmd, apdu));
}

std::string C_KTTransportLayer::WaitForCardChange(int /*timeoutMs*/, int& /*event*/) { return {}; }

std::string C_KTTransportLayer::CancelWait() { return {}; }

void SetKtTransportFactory(KtTransportFactory factory) {
    std::lock_guard lock(gFactoryMutex);
    gFactory = std::move(factory);
}

std::unique_ptr<C_KTTransportLayer> MakeKtTransport(const std::string& readerName) {
    KtTransportFactory factory;
    {
        std::lock_guard lock(gFactoryMutex);
        factory = gFactory;
    }
    // The PC/SC transport with its emulated terminal is the product's; until it is in place no reader
    // has a transport and every command fails with 3, 00 05.
    return factory ? factory(readerName) : nullptr;
}
