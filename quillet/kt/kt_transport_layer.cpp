/*
 * Chooses the transport for a reader: the installed factory's, or else the emulated terminal under
 * the translated PC/SC name. The base class's defaults wrap a card APDU as a KT command and name
 * no reader to watch.
 */
#include "quillet/kt/kt_transport_layer.h"

#include <mutex>

#include "quillet/emulator/kt_pcsc_pp_transport.h"
#include "quillet/kt/kt_command.h"
#include "quillet/kt/kt_reader_name.h"

namespace {

std::mutex gFactoryMutex;
KtTransportFactory gFactory;

}  // namespace

ByteString C_KTTransportLayer::TransmitIccCommand(const ByteString& apdu) {
    return TransmitKtCommand(KtCommand(kKtTransparentCmd, apdu));
}

std::string C_KTTransportLayer::WatchedReader() const { return {}; }

void SetKtTransportFactory(KtTransportFactory factory) {
    std::lock_guard lock(gFactoryMutex);
    gFactory = std::move(factory);
}

std::unique_ptr<C_KTTransportLayer> MakeKtTransport(const std::string& readerName) {
    KtTransportFactory factory;
    {
        // The factory is copied under the lock and called outside it, so one that calls
        // SetKtTransportFactory itself does not deadlock.
        std::lock_guard lock(gFactoryMutex);
        factory = gFactory;
    }
    if (factory) return factory(readerName);
    // The product's: the emulated terminal on the reader's PC/SC name.
    return std::make_unique<C_KTPCSCPPTransport>(ReaderNameFromKtName(readerName));
}
