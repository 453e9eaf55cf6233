/*
 * Joins a simulated terminal to its host, either through a block protocol or, in exchanges mode,
 * through plain commands and answers. Public calls take mutex_, pass the current time to the
 * terminal, and queue what comes back in the protocol's outbox or in plainOut_. Calls that may
 * produce output then release the lock and run the listener, and the host collects items with
 * TakeOutput. Answers that are not ready at once come out of later polls, key presses or card
 * changes, so the host has to keep calling Poll, guided by NextDueMs.
 */
#include "simulator/core/sim_reader.h"

#include <cstdio>
#include <cstdlib>

#include "platform/base/clock.h"

namespace sim {

SimReader::SimReader(const ReaderModel& model, bool cardEventsApart)
    : model_(model),
      terminal_(model_, [this](const std::string& line) { AddLog(line); }),
      protocol_([this](std::uint8_t dad, std::span<const std::uint8_t> command) {
                    // Runs inside a call that already holds mutex_, such as ReceiveBlock, so these
                    // callbacks use the terminal and AddLog directly and do not lock.
                    return terminal_.Command(dad, command, Now());
                },
                [this] { terminal_.Abort(); }, [this](const std::string& line) { AddLog(line); }, faults_,
                cardEventsApart) {
    AddLog("reader " + model_.name + " firmware " + model_.firmware);
}

SimReader::~SimReader() = default;

std::unique_ptr<SimReader> SimReader::ForExchanges(const ReaderModel& model) {
    auto reader = std::make_unique<SimReader>(model, true);
    // Set before the reader is handed out, so no output is ever queued under the other mode.
    reader->exchanges_ = true;
    return reader;
}

// Expects mutex_ to be held. In exchanges mode the queued item is the unit number followed by the
// answer, so 90 00 from unit 1 becomes 01 90 00, and the scripted answer delay is added to its due
// time here.
void SimReader::Deliver(const UnitAnswer& answer, std::uint64_t now) {
    if (!exchanges_) {
        protocol_.Answer(answer, now);
        return;
    }
    Bytes bytes{answer.unit};
    bytes.insert(bytes.end(), answer.bytes.begin(), answer.bytes.end());
    AddLog("answer from unit " + std::to_string(answer.unit) + ": " + HexText(answer.bytes));
    plainOut_.push_back({ReaderOutput::Kind::kUnitAnswer, std::move(bytes), now + faults_.answerDelayMs});
}

void SimReader::CardChanged(bool inserted, std::uint64_t now) {
    if (!exchanges_) {
        protocol_.CardEvent(inserted, now);
        return;
    }
    // A card event gets no delay of its own, but it keeps its place in the queue: behind an answer
    // due at 1500, an event due at 1100 is not taken until 1500.
    plainOut_.push_back({ReaderOutput::Kind::kCardEvent, {static_cast<std::uint8_t>(inserted ? 1 : 0)}, now});
}

void SimReader::Exchange(std::uint8_t dad, std::span<const std::uint8_t> command) {
    {
        std::lock_guard lock(mutex_);
        std::uint64_t now = Now();
        AddLog("command to unit " + std::to_string(dad) + ": " + HexText(Bytes(command.begin(), command.end())));
        // A command that arrives during a running dialogue is answered 6F 00 by the terminal unit,
        // whichever unit it was sent to, and the dialogue goes on undisturbed.
        if (terminal_.Busy()) {
            Deliver({unit::kTerminal, {0x6F, 0x00}}, now);
        } else if (command.size() == 4 && command[0] == 0x20 && command[1] == 0x13 && command[3] == 0x47 &&
                   dad == unit::kTerminal) {
            // The keyboard reader's versions: three bytes of its own, no status word.
            Deliver({unit::kTerminal, model_.VersionAnswer()}, now);
        } else if (auto answer = terminal_.Command(dad, command, now)) {
            Deliver(*answer, now);
        }
    }
    Notify();
}

std::uint64_t SimReader::Now() const { return platform::GetClock().SteadyMs(); }

// Does not lock, since it is called with mutex_ held; Note is the entry for outside callers. At
// 12345 ms the stamp reads 12.345, padded on the left.
void SimReader::AddLog(const std::string& line) {
    char stamp[32];
    // Seconds with milliseconds, formatted as integers: a line is logged for every block.
    const unsigned long long ms = Now();
    std::snprintf(stamp, sizeof stamp, "%6llu.%03llu ", ms / 1000, ms % 1000);
    log_.push_back(stamp + line);
    logBytes_ += log_.back().size();
    // Drops the oldest lines until both limits hold, but keeps the newest line even when it alone
    // exceeds kLogBytes. logBytes_ has to change with every push and pop.
    while (log_.size() > 1 && (log_.size() > kLogLines || logBytes_ > kLogBytes)) {
        logBytes_ -= log_.front().size();
        log_.pop_front();
    }
}

// Call it only after releasing mutex_. The listener is copied under the lock and run outside it,
// so it can call TakeOutput itself.
void SimReader::Notify() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) listener();
}

// A Notify already under way on another thread may still run the previous listener after this
// returns, so what that one captured must live on a little longer.
void SimReader::SetOutputListener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void SimReader::ReceiveBlock(std::span<const std::uint8_t> block) {
    {
        std::lock_guard lock(mutex_);
        protocol_.Receive(block, Now());
    }
    Notify();
}

// Looks only at the front item, so order is kept even when a later item is due sooner. nullopt
// means either an empty queue or a front item that is not yet due.
std::optional<ReaderOutput> SimReader::TakeOutput() {
    std::lock_guard lock(mutex_);
    auto& out = exchanges_ ? plainOut_ : protocol_.Outbox();
    if (out.empty() || out.front().dueMs > Now()) return std::nullopt;
    ReaderOutput item = std::move(out.front());
    out.pop_front();
    return item;
}

void SimReader::Poll() {
    {
        std::lock_guard lock(mutex_);
        std::uint64_t now = Now();
        // The terminal goes first, so an answer it has just finished is with the protocol before
        // that is polled for the same moment.
        if (auto answer = terminal_.Poll(now)) Deliver(*answer, now);
        if (!exchanges_) protocol_.Poll(now);
    }
    Notify();
}

std::optional<std::uint64_t> SimReader::NextDueMs() const {
    std::lock_guard lock(mutex_);
    auto a = exchanges_ ? std::optional<std::uint64_t>{} : protocol_.NextDueMs();
    if (exchanges_ && !plainOut_.empty()) a = plainOut_.front().dueMs;
    auto b = terminal_.NextDueMs();
    // A pending resync is due at once, whatever the queues say. Otherwise the earlier of output
    // and terminal wins, and nullopt means nothing is waiting on time.
    if (faults_.resyncNow) return Now();
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

// Ends the running command and drops queued output before the terminal powers down, so no answer
// from before the cut is left in plainOut_. The log is kept, and the listener is not called.
void SimReader::PowerCycle() {
    std::lock_guard lock(mutex_);
    AddLog("power lost");
    terminal_.Abort();
    plainOut_.clear();
    protocol_.Reset();
    terminal_.PowerDown();
}

void SimReader::InsertCard(std::unique_ptr<SimCard> card) {
    {
        std::lock_guard lock(mutex_);
        std::uint64_t now = Now();
        // Replacing a card reports a removal and then an insertion, so the host sees 0 and then 1
        // rather than two insertions in a row.
        bool had = terminal_.HasCard();
        if (had) {
            terminal_.RemoveCard(now);
            CardChanged(false, now);
        }
        auto answer = terminal_.InsertCard(std::move(card), now);
        // The event is queued before the answer, so a host waiting for a card hears of the card
        // first.
        CardChanged(true, now);
        if (answer) Deliver(*answer, now);
    }
    Notify();
}

void SimReader::RemoveCard() {
    {
        std::lock_guard lock(mutex_);
        if (!terminal_.HasCard()) return;
        std::uint64_t now = Now();
        auto answer = terminal_.RemoveCard(now);
        CardChanged(false, now);
        if (answer) Deliver(*answer, now);
    }
    Notify();
}

void SimReader::InsertCard(int slot, std::unique_ptr<SimCard> card) {
    // Only slot 2 is handled apart, without card events or answers; any other number means the
    // main slot.
    if (slot != 2) {
        InsertCard(std::move(card));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        terminal_.InsertSlotCard(2, std::move(card));
    }
    Notify();
}

void SimReader::RemoveCard(int slot) {
    if (slot != 2) {
        RemoveCard();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        terminal_.RemoveSlotCard(2);
    }
    Notify();
}

bool SimReader::HasCard(int slot) const {
    std::lock_guard lock(mutex_);
    return terminal_.HasCard(slot);
}

bool SimReader::HasCard() const {
    std::lock_guard lock(mutex_);
    return terminal_.HasCard();
}

void SimReader::PressKey(Key key) {
    {
        std::lock_guard lock(mutex_);
        std::uint64_t now = Now();
        auto result = terminal_.PressKey(key, now);
        // Logs that a digit was pressed but not which one, so a typed PIN cannot be read from the
        // log.
        AddLog(std::string("key ") + (IsDigit(key) ? "digit" : key == Key::kOk ? "OK" : key == Key::kCancel ? "cancel" : "clear"));
        if (result.report != CtTerminal::KeyReport::kNone && !exchanges_)
            protocol_.KeyEvent(result.report == CtTerminal::KeyReport::kNum, now);
        if (result.answer) Deliver(*result.answer, now);
    }
    Notify();
}

// Skips characters that have no key. Each press locks and notifies separately, so other calls can
// come in between two digits.
void SimReader::TypePin(const std::string& digits, bool withOk) {
    for (char c : digits)
        if (auto key = KeyFromChar(c)) PressKey(*key);
    if (withOk) PressKey(Key::kOk);
}

std::array<std::string, 2> SimReader::Display() const {
    std::lock_guard lock(mutex_);
    return terminal_.Display();
}

std::uint8_t SimReader::ContrastValue() const {
    std::lock_guard lock(mutex_);
    return terminal_.ContrastValue();
}

std::uint8_t SimReader::BacklightValue() const {
    std::lock_guard lock(mutex_);
    return terminal_.BacklightValue();
}

std::uint8_t SimReader::BuzzerValue() const {
    std::lock_guard lock(mutex_);
    return terminal_.BuzzerValue();
}

std::uint8_t SimReader::DisplayTimeoutValue() const {
    std::lock_guard lock(mutex_);
    return terminal_.DisplayTimeoutValue();
}

ModuleMemory SimReader::Modules() const {
    std::lock_guard lock(mutex_);
    return terminal_.Modules();
}

void SimReader::SetModules(ModuleMemory memory) {
    std::lock_guard lock(mutex_);
    terminal_.SetModules(std::move(memory));
}

bool SimReader::ScriptFault(const std::string& fault) {
    bool ok;
    {
        std::lock_guard lock(mutex_);
        // "loader-refuse N": the firmware loader refuses the next N image pieces.
        if (fault.rfind("loader-refuse ", 0) == 0) {
            // Skips the 14 characters of the prefix. Text that is no number gives 0, which is
            // refused like a negative count or a model without a loader.
            const int count = std::atoi(fault.c_str() + 14);
            ok = count > 0 && model_.loader != LoaderKind::kNone;
            if (ok) terminal_.Loader().RefuseNextPieces(count);
        } else {
            ok = faults_.Apply(fault, Now());
        }
        AddLog((ok ? "fault scripted: " : "unknown fault: ") + fault);
    }
    Notify();
    return ok;
}

std::optional<std::string> SimReader::TakeRestart() {
    std::lock_guard lock(mutex_);
    return terminal_.TakeRestart();
}

bool SimReader::RestartPending() const {
    std::lock_guard lock(mutex_);
    // Only once the answer that took the firmware (and anything before it) has left the reader.
    const auto& out = exchanges_ ? plainOut_ : protocol_.Outbox();
    return terminal_.RestartPending() && out.empty();
}

void SimReader::WithFaults(const std::function<void(ReaderFaults&)>& change) {
    {
        std::lock_guard lock(mutex_);
        change(faults_);
    }
    // A changed fault can move the next due time, as resyncNow does, so the host is woken to ask
    // again.
    Notify();
}

std::vector<std::string> SimReader::Log() const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can read it while the reader goes on logging.
    return {log_.begin(), log_.end()};
}

void SimReader::Note(const std::string& line) {
    std::lock_guard lock(mutex_);
    AddLog(line);
}

bool SimReader::Synchronised() const {
    std::lock_guard lock(mutex_);
    return protocol_.Synchronised();
}

bool SimReader::CommandRunning() const {
    std::lock_guard lock(mutex_);
    // The protocol tracks commands only in block mode; with plain exchanges, a busy terminal is
    // the running command.
    return exchanges_ ? terminal_.Busy() : protocol_.CommandRunning();
}

bool SimReader::DialogueRuns() const {
    std::lock_guard lock(mutex_);
    return terminal_.Busy();
}

bool SimReader::TimeOutDialogue() {
    {
        std::lock_guard lock(mutex_);
        // With no dialogue there is nothing to end: the caller gets false, and neither the log nor
        // the listener is touched.
        if (!terminal_.Busy()) return false;
        std::uint64_t now = Now();
        AddLog("dialogue ended as timed out by the control");
        if (auto answer = terminal_.TimeOut(now)) Deliver(*answer, now);
    }
    Notify();
    return true;
}

// Gives an empty string when the slot holds no card.
std::string SimReader::CardState(int slot) {
    std::lock_guard lock(mutex_);
    std::string state;
    terminal_.WithCard(slot, [&state](SimCard* card) {
        if (card != nullptr) state = card->State();
    });
    return state;
}

// f runs with mutex_ held, so it should be short and must not keep the pointer: once the lock is
// released, another thread may remove the card.
void SimReader::WithCard(const std::function<void(SimCard*)>& f) {
    std::lock_guard lock(mutex_);
    f(terminal_.Card());
}

}  // namespace sim
