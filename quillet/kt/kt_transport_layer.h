// What the KT command layer talks to: the card terminal's transport, which carries KT commands and card
// commands to the reader and brings the KT answers back. The PC/SC transport with its emulated terminal
// implements it; tests put a scripted terminal in through the factory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quillet/base/zka_sig_result.h"

class C_KTTransportLayer {
public:
    virtual ~C_KTTransportLayer() = default;
    virtual void Open() = 0;
    virtual void Close() = 0;
    // A framed KtCommand in, the KtAnswer out; failures of the road throw C_ZkaSigException.
    virtual ByteString TransmitKtCommand(const ByteString& ktCommand) = 0;
    // A card APDU as KT command 14.
    virtual ByteString TransmitIccCommand(const ByteString& apdu);
    // The reader a wait for a card change watches; empty: none, the wait ends at once. The wait runs
    // on the reader observer's own smart-card context, never on the transport, so that the transport
    // may go on carrying commands, or be closed, while a wait runs.
    virtual std::string WatchedReader() const;
};

// Makes the transport for a reader whose name carries the maker's name; null when none can be made.
using KtTransportFactory = std::function<std::unique_ptr<C_KTTransportLayer>(const std::string& readerName)>;

// The factory in use; tests install theirs, an empty one restores the product's.
void SetKtTransportFactory(KtTransportFactory factory);
std::unique_ptr<C_KTTransportLayer> MakeKtTransport(const std::string& readerName);
