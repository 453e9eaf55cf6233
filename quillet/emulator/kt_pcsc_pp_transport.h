// The emulated card terminal: the KT commands carried out as CT-BCS commands to the reader's PIN pad and
// ISO commands to the card, through the PC/SC transport, with the virtual display for questions and
// messages and the card data cached in the reader's info block. The frame, the card and display
// primitives and the session's commands are in kt_emulator.cpp; the commands that involve the
// cardholder (PIN, password, signature, display message) in kt_emulator_pin.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillet/display/kt_display.h"
#include "quillet/pcsc/kt_pcsc_transport.h"

// A handler's outcome: nothing for success, else the error code of its KtErrorBlock (0 too is an
// error code: a reset that failed).
using KtResult = std::optional<std::uint32_t>;

struct PinPadTexts;

// A card or reader answer's status word (its last two bytes; 0 for a shorter answer) and its data.
inline std::uint16_t StatusWordOf(const ByteString& answer) {
    if (answer.size() < 2) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(answer[answer.size() - 2]) << 8 |
                                      static_cast<std::uint8_t>(answer[answer.size() - 1]));
}
inline ByteString DataOf(const ByteString& answer) { return answer.substr(0, answer.size() >= 2 ? answer.size() - 2 : 0); }
// SELECT of an elementary file by its identifier, without answer data.
inline ByteString SelectFile(int high, int low) { return Bytes({0x00, 0xA4, 0x02, 0x0C, 0x02, high, low}); }

// A PIN-length class from a record's tag-89 object of length 2; nothing when there is none.
std::optional<std::uint8_t> PinLengthClassOf(const ByteString& record);

class C_KTPCSCPPTransport : public C_KTPCSCTransport {
public:
    // The retries a PIN-pad dialogue gets before it ends as a system error.
    static constexpr int kMaxRounds = 10;

    explicit C_KTPCSCPPTransport(std::string readerName);
    ~C_KTPCSCPPTransport() override;

    void Open() override;
    void Close() override;
    ByteString TransmitKtCommand(const ByteString& ktCommand) override;
    // True with the answer data in `answer`, or false with the six-byte KtErrorBlock there.
    bool ExecuteKtCommand(std::uint8_t number, const ByteString& data, std::size_t capacity, ByteString& answer);

    // A reader whose name says "KB" or "Keyboard" takes the PIN-pad commands without object 51.
    bool KeyboardReader() const;

private:
    KtResult DispatchKtCommand(std::uint8_t number, const ByteString& data, ByteString& answer);

    // Card and reader primitives.
    KtResult SendCardApdu(std::uint8_t tag, const ByteString& apdu, ByteString& answer, std::size_t minData,
                          std::size_t maxData);
    // The reader's answer to a CT-BCS command (data and status word), or nothing when the transport failed.
    std::optional<ByteString> SendReaderCommand(const ByteString& command);
    bool IsCardPresent();
    bool IsCardActive();
    KtResult ResetCard();
    KtResult EnsureCardPresent();
    KtResult SelectSignatureApplication();
    KtResult CheckCardHandle(const ByteString& data);

    // Display primitives; each does nothing without a display.
    void ShowStatus(const std::string& text);
    void ShowMessage(const std::string& text);
    KtResult Confirm(const std::string& text);
    KtResult SystemError(std::uint32_t code);
    // The display for a PIN-pad dialogue: OK "Ok", both buttons off, no input field, out of the way.
    void StepAside();

    // The session's commands.
    KtResult InitSignatureApplication(ByteString& answer);
    KtResult ReadCardData(ByteString& content);
    KtResult EjectCard();
    KtResult CardAvailable();
    KtResult RequestCard();
    KtResult ResetSignatureCard();
    KtResult TransparentCmd(const ByteString& apdu, ByteString& answer);
    KtResult LoadCertificate(const ByteString& data);

    // The cardholder's commands.
    KtResult VerifySignaturePin(bool forced);
    KtResult DigitalSignature(const ByteString& data, ByteString& answer);
    KtResult LoadCertificateReference(const ByteString& data);
    KtResult ReadDisplayMessage(const ByteString& data, ByteString& answer);
    KtResult ChangeDisplayMessage(const ByteString& data);
    KtResult ChangeSignaturePin(const ByteString& data);
    KtResult ResetSignaturePin(const ByteString& data);
    KtResult VerifyCsaPassword(const ByteString& data);
    KtResult ChangeCsaPassword(const ByteString& data);
    KtResult ResetCsaPassword(const ByteString& data);
    // Sends a change or reset command to the PIN pad until it is done or ends.
    KtResult RunPinPadDialogue(const ByteString& command, const PinPadTexts& texts);
    // Asks which reset code the user has; nothing when cancelled or timed out (the code in `error`).
    std::optional<int> AskResetCodeNumber(KtResult& error);

    std::unique_ptr<C_KTDisplay> m_display;
    int m_certificateWritesLeft = 0;
    // The card's own allowance of signatures per PIN entry, as read from its card data in this
    // process (the block's copy may have been written by any process of the user).
    std::optional<std::uint32_t> m_cardSignatureAllowance;
};
