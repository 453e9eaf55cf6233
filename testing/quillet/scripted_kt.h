// A scripted card terminal behind the signature API's command layer, for its tests: it records every KT
// command it is given (framed bytes), answers each from a handler the test sets (by default success with
// no data), and counts opens, closes and its own end. Installed as the transport factory while it lives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/kt/kt_transport_layer.h"

namespace quillet_testing {

// Bytes from a hex text with the bytes apart: "00 A4 04 0C".
ByteString Hex(const std::string& text);
// A hex text of bytes, upper case, bytes apart.
std::string HexOf(const ByteString& bytes);

// A KtAnswer with data and error bytes.
ByteString KtAnswer(const ByteString& data, const ByteString& errorBytes = {});
// The KtAnswer of KT command 14 carrying a card answer.
ByteString CardAnswer(const std::string& hexDataAndStatus);

struct ScriptedKtState {
    std::vector<ByteString> sent;  // the framed KT commands, in order
    int opens = 0;
    int closes = 0;
    int destroyed = 0;
    std::string readerName;
    // Answers a KT command; unset: success with no data (card commands: 90 00).
    std::function<ByteString(const ByteString& command)> answer;
    // Thrown by Open when set.
    std::function<void()> failOpen;
};

class ScriptedKt {
public:
    ScriptedKt();
    ~ScriptedKt();
    ScriptedKt(const ScriptedKt&) = delete;
    ScriptedKt& operator=(const ScriptedKt&) = delete;

    ScriptedKtState& operator*() { return *state_; }
    ScriptedKtState* operator->() { return state_.get(); }
    // The KT commands sent, as hex texts.
    std::vector<std::string> SentHex() const;
    // The card APDUs of the KT commands 14 sent, as hex texts.
    std::vector<std::string> ApdusHex() const;

private:
    std::shared_ptr<ScriptedKtState> state_;
};

}  // namespace quillet_testing
