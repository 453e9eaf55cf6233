// What the KT command layer talks to: the card terminal's transport, which carries KT commands and card
// commands to the reader and brings the KT answers back. The PC/SC transport with its emulated terminal
// implements it; tests put a scripted terminal in through the factory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quillet/zka_sig_result.h"

class C_KTTransportLayer {
public:
    virtual ~C_KTTransportLayer() = default;
    virtual void Open() = 0;
    virtual void Close() = 0;
    // A framed KtCommand in, the KtAnswer out; failures of the road throw C_ZkaSigException.
    virtual ByteString TransmitKtCommand(const ByteString& ktCommand) = 0;
    // A card APDU as KT command 14.
    virtual ByteString TransmitIccCommand(const ByteString& apdu);
    // Waits for a card change (event in/out: 0 inserted, 1 removed); returns the reader name when the
    // transport is not connected and the caller must wait another way, else an empty text.
    virtual std::string WaitForCardChange(int timeoutMs, int& event);
    virtual std::string CancelWait();
};

// Makes the transport for a reader whose name carries the maker's name; null when none can be made.
using KtTransportFactory = std::function<std::unique_ptr<C_KTTransportLayer>(const std::string& readerName)>;

// The factory in use; tests install theirs, an empty one restores the product's.
void SetKtTransportFactory(KtTransportFactory factory);
std::unique_ptr<C_KTTransportLayer> MakeKtTransport(const std::string& readerName);
