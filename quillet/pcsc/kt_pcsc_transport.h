// The PC/SC side of the card terminal's transport: one reader of the PC/SC service, opened in direct
// mode, every reader or card command sent as a CT-API command through the service's pass-through, and
// the per-reader info block that the info keeper holds for the user. The emulated terminal that turns
// KT commands into these derives from it; this class leaves TransmitKtCommand to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/scard/winscard.h"
#include "quillet/kt/kt_transport_layer.h"
#include "quillet/pcsc/zka_info_block.h"

// The pass-through's output as the service returns it: [CT-API result][destination][source][answer with
// status word]. True for an answer the transport accepts: `answer` then holds the answer bytes (an
// answer of 0 or 1 bytes only from source 3), `statusWord` its last two when there are two.
bool ParseCtApiAnswer(const std::uint8_t* output, std::size_t length, ByteString& answer, std::uint16_t& statusWord);

class C_KTPCSCTransport : public C_KTTransportLayer {
public:
    explicit C_KTPCSCTransport(std::string readerName);
    ~C_KTPCSCTransport() override;
    C_KTPCSCTransport(const C_KTPCSCTransport&) = delete;
    C_KTPCSCTransport& operator=(const C_KTPCSCTransport&) = delete;

    // Throws C_ZkaSigException 1, FF (context, connection, already connected, block) or 1, 02 (the
    // reader is held by someone else after all tries).
    void Open() override;
    void Close() override;
    std::string WatchedReader() const override { return m_readerName; }

    // One CT-API command to the card (0) or the reader (1): 0, or -128 for a failure. The answer with
    // its status word is AnswerBuffer(); a failing control call reconnects before it reports.
    signed char SendCtCommand(std::uint8_t destination, const ByteString& command, std::size_t& answerLength,
                              std::uint16_t& statusWord);
    const ByteString& AnswerBuffer() const { return m_answerBuffer; }

    bool Connected() const { return m_card != 0; }
    const std::string& ReaderName() const { return m_readerName; }
    C_ZkaInfoBlock& Block() { return m_block; }
    // The reader's activation id now, or nothing when it cannot be read.
    bool ReadActivationId(std::uint32_t& id);

private:
    void OpenInfoBlock(const std::string& prefix);
    void ReadProtectionCode(const std::string& prefix);
    void SetAttribute(DWORD attribute, const ByteString& value);

    C_ZkaInfoBlock m_block;
    std::uint8_t* m_view = nullptr;
    ByteString m_answerBuffer;
    SCARDHANDLE m_card = 0;
    std::string m_readerName;
    HANDLE m_mapping = nullptr;
    SCARDCONTEXT m_context = 0;
    // The user's application-protection code (empty: none to be had).
    ByteString m_protectionCode;
};
