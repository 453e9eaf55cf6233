// Test support: a reader scripted from the reader's side, behind the transport seam. It answers
// the CT-BCS commands a reader answers itself (reset, request, status, eject, input, output, PIN
// entry) from a small state (card or none, the PIN), passes card commands to a card script, and
// records what it was sent. Not the simulator: only as much reader as the reader library's tests need.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rdrlink32/reader/reader_transport.h"

class ScriptedReader : public CReaderTransport {
public:
    using Bytes = std::vector<BYTE>;
    // The shared state a test changes while the reader object owns the transport.
    struct State {
        std::mutex mutex;
        bool card = true;
        std::string identity = "KAVIRA_USB_R1";  // manufacturer text after the "46 0F" head
        std::string pin = "1234";
        // The digits the user "types" on the keypad for the next PIN entry.
        std::string typed = "1234";
        // The PIN entry's answer when not empty (else 90 00 or 63 C2 by the PIN).
        Bytes pinAnswer;
        bool openRefused = false;
        int opens = 0, closes = 0;
        std::vector<Bytes> commands;  // every command, in order
        std::vector<BYTE> dads;
        // Card commands (destination 0): the answer, or empty for the default 90 00.
        std::function<Bytes(const Bytes&)> card_script;
        CReaderEventSink* sink = nullptr;
    };

    explicit ScriptedReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

    BOOL Open(CReaderEventSink& sink) override;
    void Close() override;
    signed char Exchange(BYTE& dad, BYTE& sad, const BYTE* command, WORD lenc, BYTE* response,
                         WORD& lenr) override;
    std::string ReaderTag() const override { return "KVUSB"; }

    // Inserts or removes the card and tells the reader object, as a reader's card event would.
    static void SetCard(State& state, bool present);

private:
    struct Snapshot {
        bool card;
        std::string identity, pin, typed;
        CReaderEventSink* sink;
        Bytes pinAnswer;
    };
    static Bytes Terminal(const Bytes& command, const Snapshot& state);

    std::shared_ptr<State> state_;
};
