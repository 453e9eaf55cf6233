// One simulated reader, whole: the block protocol's reader side, the card terminal with keypad,
// display and slot, the faults scripted into it and its log. Transport-free: a transport (the USB
// device, a test) hands it the host's blocks and takes what it sends; the control side (kvsim, the
// tests) inserts cards, presses keys and reads the display. Time comes from the platform clock, so
// tests run it on a fake clock. Every call is safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/core/block_protocol_reader.h"
#include "simulator/core/ct_terminal.h"
#include "simulator/core/reader_faults.h"
#include "simulator/core/reader_model.h"
#include "simulator/core/sim_card.h"

namespace sim {

class SimReader {
public:
    // The log keeps its last lines: at most this many, and at most this many bytes of text (a line
    // carries a block in hex, up to some 800 characters), so that a reader served for days, and the
    // host that holds many of them, stay at their size.
    static constexpr std::size_t kLogLines = 4000;
    static constexpr std::size_t kLogBytes = 64 * 1024;

    // cardEventsApart: card events go out as ReaderOutput::kCardEvent (USB interrupt pipe) rather
    // than as S-blocks among the answers.
    explicit SimReader(const ReaderModel& model, bool cardEventsApart = true);
    // A reader on a line without blocks (the keyboard): commands come by Exchange, answers and card
    // events go out as kUnitAnswer and kCardEvent; keys are not reported to the host.
    static std::unique_ptr<SimReader> ForExchanges(const ReaderModel& model);
    ~SimReader();
    SimReader(const SimReader&) = delete;
    SimReader& operator=(const SimReader&) = delete;

    const ReaderModel& Model() const { return model_; }

    // Transport side.
    // One whole block from the host (NAD, PCB, LEN, INF, check byte).
    void ReceiveBlock(std::span<const std::uint8_t> block);
    // A line without blocks: one command to a unit. Its answer comes out as kUnitAnswer, now or
    // when the command's dialogue ends; a command while another runs is answered 6F 00.
    void Exchange(std::uint8_t dad, std::span<const std::uint8_t> command);
    // The next thing the reader sends, once it is due.
    std::optional<ReaderOutput> TakeOutput();
    // Runs what is due on the clock (time-outs of dialogues, waiting-time extensions, faults).
    void Poll();
    // When Poll or TakeOutput has something to do next, if ever.
    std::optional<std::uint64_t> NextDueMs() const;
    // Called (outside the reader's lock) whenever something new may be sent or fall due.
    void SetOutputListener(std::function<void()> listener);
    // Power lost (unplug): the protocol is silent until the next resynchronisation, the card powered down.
    void PowerCycle();

    // Control side.
    void InsertCard(std::unique_ptr<SimCard> card);
    void RemoveCard();
    bool HasCard() const;
    // The slots of a model with two (1 or 2); slot 2 sends no card events.
    void InsertCard(int slot, std::unique_ptr<SimCard> card);
    void RemoveCard(int slot);
    bool HasCard(int slot) const;
    void PressKey(Key key);
    // Digits, each a key press, then OK unless withOk is false.
    void TypePin(const std::string& digits, bool withOk = true);
    std::array<std::string, 2> Display() const;
    std::uint8_t ContrastValue() const;
    std::uint8_t BacklightValue() const;
    // The reader options of the TRX platform's escape: buzzer (1 on, 0 off), display time-out in seconds.
    std::uint8_t BuzzerValue() const;
    std::uint8_t DisplayTimeoutValue() const;
    // The module memory of a TRX-platform reader: what it keeps across a power loss.
    ModuleMemory Modules() const;
    void SetModules(ModuleMemory memory);
    // Applies a fault in the text form of ReaderFaults::Apply; false for an unknown fault.
    bool ScriptFault(const std::string& fault);
    // The firmware loader accepted an image: the version the reader restarts with (taken once).
    std::optional<std::string> TakeRestart();
    // A restart is due: an image was accepted and every answer has left the reader.
    bool RestartPending() const;
    // Direct access for tests; hold no reference across calls of other threads.
    void WithFaults(const std::function<void(ReaderFaults&)>& change);
    std::vector<std::string> Log() const;
    // A line of the transport's in the reader's log.
    void Note(const std::string& line);
    bool Synchronised() const;
    bool CommandRunning() const;
    // Ends the running dialogue (a PIN entry, say) as timed out; false when none runs.
    bool TimeOutDialogue();
    // Whether a dialogue (a PIN entry, say) runs.
    bool DialogueRuns() const;
    // The state of the card in the slot (SimCard::State), empty without a card.
    std::string CardState(int slot = 1);
    // Runs f with the card in the slot (nullptr when none), under the reader's lock.
    void WithCard(const std::function<void(SimCard*)>& f);

private:
    std::uint64_t Now() const;
    void AddLog(const std::string& line);
    void Notify();
    // Where answers, card and key events go: the block protocol, or the plain outbox.
    void Deliver(const UnitAnswer& answer, std::uint64_t now);
    void CardChanged(bool inserted, std::uint64_t now);

    const ReaderModel model_;
    mutable std::mutex mutex_;
    std::deque<std::string> log_;
    std::size_t logBytes_ = 0;
    ReaderFaults faults_;
    CtTerminal terminal_;
    BlockProtocolReader protocol_;
    bool exchanges_ = false;
    std::deque<ReaderOutput> plainOut_;
    std::function<void()> listener_;
};

}  // namespace sim
