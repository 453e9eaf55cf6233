/*
 * Plays a terminal in process: KT commands are turned into APDUs for a simulated card, and its
 * answers are framed as KT answers. A transparent command passes the card's status word on as
 * data, while in the composed commands a refused step is thrown as its status word and comes back
 * as error bytes. The transports share one state, so the card and the entry counters carry over
 * from one to the next; opening and closing leave the card alone.
 */
#include "testing/quillet/sim_card_terminal.h"

#include "quillet/base/byte_string.h"
#include "quillet/kt/kt_command.h"
#include "testing/quillet/scripted_kt.h"

namespace quillet_testing {
namespace {

class Terminal : public C_KTTransportLayer {
public:
    explicit Terminal(std::shared_ptr<SimCardTerminalState> state) : state_(std::move(state)) {}
    void Open() override {}
    void Close() override {}

    ByteString TransmitKtCommand(const ByteString& command) override {
        const auto number = static_cast<std::uint8_t>(command.at(0));
        ByteString data = command.substr(3);
        try {
            switch (number) {
                case kKtTransparentCmd: return KtAnswer(Card(data));
                case kKtInitSignatureApplication: return KtAnswer(InitAnswer());
                case kKtDigitalSignature: return KtAnswer(Sign(data));
                case kKtVerifyCsaPassword:
                    ++state_->csaEntries;
                    Ok(Hex("00 20 00 03") + ByteOf(static_cast<std::uint32_t>(state_->csaPassword.size())) + state_->csaPassword);
                    return KtAnswer({});
                default: return KtAnswer({});
            }
        } catch (const ByteString& status) {
            // A thrown status 69 82 comes back as 00 00 06 00 01 03 00 69 82: no data, then six
            // error bytes ending in the status.
            return KtAnswer({}, Hex("00 01 03 00") + status);
        }
    }

private:
    ByteString Card(const ByteString& apdu) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(apdu.data());
        const sim::Bytes answer = state_->card.Transmit(std::span<const std::uint8_t>(bytes, apdu.size()));
        return ByteString(answer.begin(), answer.end());
    }
    // The card's answer data; a status word other than 90 00 or 62 82 is thrown.
    ByteString Ok(const ByteString& apdu) {
        ByteString answer = Card(apdu);
        const ByteString status = CutTail(answer, 2);
        if (status != Hex("90 00") && status != Hex("62 82")) throw status;
        return answer;
    }
    // Selecting may throw, but a read's status does not: 6B 00 or an answer without data ends the
    // loop. The offset is the number of bytes read so far, so after 256 bytes the next command is
    // 00 B0 01 00 00.
    ByteString ReadFile(const ByteString& select) {
        Ok(select);
        ByteString all;
        for (;;) {
            ByteString apdu = Hex("00 B0");
            AppendBigEndian(apdu, all.size(), 2);
            ByteString answer = Card(apdu + Hex("00"));
            const ByteString status = CutTail(answer, 2);
            if (status == Hex("6B 00") || answer.empty()) return all;
            all += answer;
        }
    }
    ByteString InitAnswer() {
        // The order matters: the two identification files are selected below the master file, and
        // 1F 00 after the application has been selected by its name.
        Ok(Hex("00 A4 00 0C"));
        ByteString id = ReadFile(Hex("00 A4 02 0C 02 00 03"));
        ByteString gdo = ReadFile(Hex("00 A4 02 0C 02 2F 02"));
        // Pads with zero bytes or cuts, so that the fields behind keep their places: key lengths
        // at 40, 42 and 44, the card data's length at 47 and the data from 49.
        id.resize(24);
        gdo.resize(12);
        Ok(Hex("00 A4 04 0C 06 D2 76 00 00 66 01"));
        const ByteString cardData = ReadFile(Hex("00 A4 02 0C 02 1F 00"));
        ByteString answer = Hex("00 00 00 01") + id + gdo;
        AppendBigEndian(answer, 256, 2);
        AppendBigEndian(answer, 256, 2);
        AppendBigEndian(answer, 256, 2);
        answer += ByteOf(0);
        AppendBigEndian(answer, cardData.size(), 2);
        return answer + cardData;
    }
    // Command 4: the PIN, the hash with its template unless the card holds one, the signature template, the signature.
    ByteString Sign(ByteString data) {
        // Each TakeFront shortens data, so the fields must be taken in the order they were sent.
        // The first four bytes are skipped unchecked.
        TakeFront(data, 4);
        const std::size_t h = static_cast<std::uint8_t>(TakeFront(data, 1).at(0));
        const ByteString hash = TakeFront(data, h);
        const ByteString hashTemplate = TakeFront(data, static_cast<std::uint8_t>(TakeFront(data, 1).at(0)));
        const ByteString signatureTemplate = TakeFront(data, static_cast<std::uint8_t>(TakeFront(data, 1).at(0)));
        ++state_->pinEntries;
        // A length nibble, then two digits to a byte, the rest F: "123456" gives 26 12 34 56 FF FF
        // FF FF and "12345" gives 25 12 34 5F FF FF FF FF. The block has room for 14 digits.
        ByteString block(8, '\xFF');
        block[0] = static_cast<char>(0x20 | state_->pin.size());
        for (std::size_t i = 0; i < state_->pin.size(); ++i) {
            const auto d = static_cast<std::uint8_t>(state_->pin[i] - '0');
            auto& b = reinterpret_cast<std::uint8_t&>(block[1 + i / 2]);
            b = i % 2 ? static_cast<std::uint8_t>((b & 0xF0) | d) : static_cast<std::uint8_t>((d << 4) | 0x0F);
        }
        Ok(Hex("00 20 00 81 08") + block);
        if (h > 0) {
            Ok(hashTemplate);
            // A hash of 32 bytes goes out as 00 2A 90 A0 22 90 20 and the hash; the outer length
            // counts the bytes 90 20 too.
            Ok(Hex("00 2A 90 A0") + ByteOf(static_cast<std::uint32_t>(h + 2)) + ByteOf(0x90) + ByteOf(static_cast<std::uint32_t>(h)) + hash);
        }
        Ok(signatureTemplate);
        const ByteString signature = Ok(Hex("00 2A 9E 9A 00"));
        ByteString answer;
        AppendBigEndian(answer, signature.size(), 2);
        return answer + signature;
    }

    std::shared_ptr<SimCardTerminalState> state_;
};

}  // namespace

SimCardTerminal::SimCardTerminal(sim::SignatureCardOptions options)
    : state_(std::make_shared<SimCardTerminalState>(std::move(options))) {
    std::shared_ptr<SimCardTerminalState> state = state_;
    SetKtTransportFactory([state](const std::string&) -> std::unique_ptr<C_KTTransportLayer> {
        return std::make_unique<Terminal>(state);
    });
}

SimCardTerminal::~SimCardTerminal() { SetKtTransportFactory(nullptr); }

}  // namespace quillet_testing
