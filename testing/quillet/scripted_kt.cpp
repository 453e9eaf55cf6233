/*
 * Records the framed commands a transport is given and answers them from the test's handler or
 * with a default success. Constructing ScriptedKt installs a factory whose transports share one
 * state, which the test reads and changes directly; the state has no lock, so that must not
 * overlap with a transmission on another thread. The helpers turn hex text into bytes and back and
 * build framed answers.
 */
#include "testing/quillet/scripted_kt.h"

#include <cstdio>

#include "quillet/base/byte_string.h"
#include "quillet/kt/kt_command.h"

namespace quillet_testing {
namespace {

class ScriptedTransport : public C_KTTransportLayer {
public:
    explicit ScriptedTransport(std::shared_ptr<ScriptedKtState> state) : state_(std::move(state)) {}
    ~ScriptedTransport() override { ++state_->destroyed; }
    void Open() override {
        ++state_->opens;
        if (state_->failOpen) state_->failOpen();
    }
    void Close() override { ++state_->closes; }
    ByteString TransmitKtCommand(const ByteString& command) override {
        state_->sent.push_back(command);
        // The handler's bytes go back as they are, so it has to frame them itself, for example
        // with KtAnswer.
        if (state_->answer) return state_->answer(command);
        if (!command.empty() && static_cast<std::uint8_t>(command[0]) == kKtTransparentCmd)
            return KtAnswer(Hex("90 00"));
        return KtAnswer({});
    }

private:
    std::shared_ptr<ScriptedKtState> state_;
};

}  // namespace

ByteString Hex(const std::string& text) {
    ByteString bytes;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        // Other characters are skipped without ending a byte, so "1 C" gives 1C; a single digit
        // left at the end is dropped.
        if (v < 0) continue;
        value = value << 4 | static_cast<unsigned>(v);
        if (++digits == 2) {
            bytes.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

std::string HexOf(const ByteString& bytes) {
    std::string text;
    char buffer[4];
    for (char c : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<std::uint8_t>(c));
        text += buffer;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// Two length bytes, the data, one byte counting the error bytes, then those: the data 90 00
// without errors becomes 00 02 90 00 00.
ByteString KtAnswer(const ByteString& data, const ByteString& errorBytes) {
    ByteString answer;
    AppendBigEndian(answer, data.size(), 2);
    answer += data;
    answer += ByteOf(static_cast<std::uint32_t>(errorBytes.size()));
    return answer + errorBytes;
}

ByteString CardAnswer(const std::string& hexDataAndStatus) { return KtAnswer(Hex(hexDataAndStatus)); }

ScriptedKt::ScriptedKt() : state_(std::make_shared<ScriptedKtState>()) {
    std::shared_ptr<ScriptedKtState> state = state_;
    SetKtTransportFactory([state](const std::string& readerName) -> std::unique_ptr<C_KTTransportLayer> {
        state->readerName = readerName;
        return std::make_unique<ScriptedTransport>(state);
    });
}

// Clears the factory instead of putting back an earlier one, so two scripted terminals must not be
// installed at the same time.
ScriptedKt::~ScriptedKt() { SetKtTransportFactory(nullptr); }

std::vector<std::string> ScriptedKt::SentHex() const {
    std::vector<std::string> out;
    for (const ByteString& command : state_->sent) out.push_back(HexOf(command));
    return out;
}

std::vector<std::string> ScriptedKt::ApdusHex() const {
    std::vector<std::string> out;
    for (const ByteString& command : state_->sent)
        if (!command.empty() && static_cast<std::uint8_t>(command[0]) == kKtTransparentCmd)
            out.push_back(HexOf(command.substr(3)));
    return out;
}

}  // namespace quillet_testing
