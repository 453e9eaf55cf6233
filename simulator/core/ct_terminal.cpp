/*
 * Plays the terminal side of a card reader: Command passes a frame by its destination address to
 * the terminal's own commands, the card or the firmware modules. A command that must wait for a
 * key or a card starts a Dialogue and has no answer yet; PressKey, InsertCard, RemoveCard or Poll
 * ends it later and hands the answer back. While a dialogue runs, Command refuses new frames. The
 * second slot borrows the first slot's code by swapping the slot state around one command. Time
 * comes from the caller as nowMs, so a limit takes effect when Poll is called.
 */
#include "simulator/core/ct_terminal.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "simulator/core/apdu.h"

namespace sim {

namespace {

constexpr const char* kPinPrompt = "PIN eingeben";
constexpr const char* kOldPinPrompt = "Alte PIN";
constexpr const char* kNewPinPrompt = "Neue PIN";
constexpr const char* kConfirmPrompt = "PIN wiederholen";
constexpr const char* kInsertPrompt = "Karte einstecken";
constexpr const char* kRemovePrompt = "Karte entnehmen";
constexpr std::size_t kMinPin = 4;
constexpr std::size_t kMaxPin = 12;
constexpr std::size_t kMaxInput = 16;

// One byte is taken as it is, two as high and low byte: 3C gives 60, 01 2C gives 300. Further
// bytes are ignored, and a missing or empty object gives the fallback.
std::uint32_t Seconds(const DataObject* o, std::uint32_t fallback) {
    if (!o || o->value.empty()) return fallback;
    if (o->value.size() == 1) return o->value[0];
    return static_cast<std::uint32_t>(o->value[0] << 8 | o->value[1]);
}

std::string Text(const DataObject* o, const char* fallback) {
    if (!o || o->value.empty()) return fallback;
    return std::string(o->value.begin(), o->value.end());
}

// Writes the PIN into the command at a 1-based position in the coding of the control byte's low
// bits (0 BCD, 1 ASCII, 2 format-2 block); returns the position after it. Lc follows the command's
// length when the PIN lengthens it.
std::size_t InsertPin(Bytes& apdu, std::size_t position, const std::string& pin, int coding) {
    // A bare four-byte header gets a zero Lc, because the PIN by default starts after it and the
    // last step writes to index 4.
    if (apdu.size() < 5) apdu.resize(5, 0x00);
    std::size_t original = apdu.size();
    // Position 0 stands for 6, the first data byte, at index 5.
    std::size_t at = (position == 0 ? 6 : position) - 1;
    auto put = [&](std::size_t i, std::uint8_t b) {
        if (apdu.size() <= i) apdu.resize(i + 1, 0xFF);
        apdu[i] = b;
    };
    // Two digits a byte, nibbles past the last digit F: "12345" over three bytes gives 12 34 5F.
    auto packed = [&](std::size_t from, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) {
            std::uint8_t hi = 2 * i < pin.size() ? static_cast<std::uint8_t>(pin[2 * i] - '0') : 0x0F;
            std::uint8_t lo = 2 * i + 1 < pin.size() ? static_cast<std::uint8_t>(pin[2 * i + 1] - '0') : 0x0F;
            put(from + i, static_cast<std::uint8_t>(hi << 4 | lo));
        }
    };
    std::size_t end = at;
    if (coding == 1) {
        for (std::size_t i = 0; i < pin.size(); ++i) put(at + i, static_cast<std::uint8_t>(pin[i]));
        end = at + pin.size();
    } else if (coding == 2) {
        // Format 2 has a fixed eight bytes with the digit count in the first: "1234" gives 24 12
        // 34 FF FF FF FF FF.
        put(at, static_cast<std::uint8_t>(0x20 | pin.size()));
        packed(at + 1, 7);
        end = at + 8;
    } else {
        std::size_t bytes = (pin.size() + 1) / 2;
        packed(at, bytes);
        end = at + bytes;
    }
    // A PIN that fits into bytes already there leaves Lc alone. Header 00 20 00 81 with ASCII
    // "1234" grows from 5 to 9 bytes and gets Lc 4.
    if (apdu.size() != original) apdu[4] = static_cast<std::uint8_t>(apdu.size() - 5);
    return end + 1;
}

}  // namespace

std::optional<Key> KeyFromChar(char c) {
    if (c >= '0' && c <= '9') return DigitKey(c - '0');
    switch (c) {
    case 'o': case 'O': return Key::kOk;
    case 'c': case 'C': return Key::kCancel;
    case 'x': case 'X': return Key::kClear;
    default: return std::nullopt;
    }
}

// The one wait that can be open at a time; a non-null dialogue_ is what marks the terminal as
// busy. The fields for PIN entry and for the card wait have meaning just for their own kinds.
struct CtTerminal::Dialogue {
    enum class Kind { kPin, kInput, kWaitInsert, kWaitRemove, kGetKey };
    Kind kind = Kind::kPin;
    std::uint32_t timeoutMs = 0;  // 0: no time limit
    std::uint64_t deadline = 0;
    // Every dialogue shows its prompts on the first line and the entry on the second.
    std::vector<std::string> prompts;
    // Finished entries in the order of the prompts, so their number is also the index of the
    // prompt being answered.
    std::vector<std::string> entries;
    std::string current;
    bool stars = true;
    // The starting limits serve INPUT, where OK needs at least one digit; StartVerification sets
    // its own.
    std::size_t minLength = 1, maxLength = kMaxInput;
    // PIN entry.
    bool modify = false;
    bool askOld = false;
    std::uint8_t control = 0;
    std::size_t oldPosition = 0, newPosition = 0;
    Bytes apdu;
    // REQUEST ICC after the wait: what the answer carries.
    std::uint8_t answerKind = 0;
};

// The callbacks hold this, so the terminal must keep its address for life. The card status for
// files_ is asked through one of them at the moment of need, not copied here.
CtTerminal::CtTerminal(const ReaderModel& model, Logger log)
    : model_(model),
      log_(std::move(log)),
      loader_(model.loader, model.loaderKey, [this](const std::string& line) { log_(line); }),
      store_([this](const std::string& line) { log_(line); }),
      files_([this] { return static_cast<std::uint8_t>(HasCard() ? 1 : 0); }) {
    memory_ = ModuleMemory::FactoryOf(model);
    ShowIdle();
}

// Defined here because destroying the dialogue needs the complete Dialogue type.
CtTerminal::~CtTerminal() = default;

UnitAnswer CtTerminal::Terminal(std::uint16_t status) const { return {unit::kTerminal, StatusOnly(status)}; }

// Does nothing on a model without a display, so callers need not ask first; a longer line is cut
// at the display width.
void CtTerminal::Show(const std::string& line1, const std::string& line2) {
    if (!model_.display) return;
    display_[0] = line1.substr(0, kDisplayWidth);
    display_[1] = line2.substr(0, kDisplayWidth);
}

// Breaks after kDisplayWidth characters without regard to words; what exceeds the second line is
// cut by Show.
void CtTerminal::ShowOutput(const std::string& text) {
    Show(text.substr(0, std::min(text.size(), kDisplayWidth)), text.size() > kDisplayWidth ? text.substr(kDisplayWidth) : "");
}

void CtTerminal::ShowIdle() {
    Show("Kavira " + model_.name, "");
}

// The number of finished entries picks the prompt, held at the last one so that the index stays in
// range.
void CtTerminal::ShowEntry() {
    const Dialogue& d = *dialogue_;
    std::string prompt = d.prompts.empty() ? "" : d.prompts[std::min(d.entries.size(), d.prompts.size() - 1)];
    Show(prompt, d.stars ? std::string(d.current.size(), '*') : d.current);
}

std::uint8_t CtTerminal::IccStatus() const {
    if (!card_) return 0x00;
    return cardActive_ ? 0x05 : 0x03;
}

// A limit of 0 leaves the deadline unset; Poll and NextDueMs therefore test timeoutMs first.
void CtTerminal::Start(std::unique_ptr<Dialogue> dialogue, std::uint64_t nowMs) {
    dialogue_ = std::move(dialogue);
    if (dialogue_->timeoutMs) dialogue_->deadline = nowMs + dialogue_->timeoutMs;
    ShowEntry();
}

// Destroys the dialogue, so a reference to it is dead after this call. The answer comes by value
// and is built before, which lets callers make it from the dialogue's own entries.
UnitAnswer CtTerminal::End(UnitAnswer answer) {
    dialogue_.reset();
    ShowIdle();
    return answer;
}

void CtTerminal::Abort() {
    if (!dialogue_) return;
    log_("dialogue dropped");
    dialogue_.reset();
    ShowIdle();
}

void CtTerminal::PowerDown() {
    Abort();
    if (card_ && cardActive_) card_->PowerOff();
    cardActive_ = false;
    if (card2_ && cardActive2_) card2_->PowerOff();
    cardActive2_ = false;
    ShowIdle();
}

std::optional<std::uint64_t> CtTerminal::NextDueMs() const {
    if (dialogue_ && dialogue_->timeoutMs) return dialogue_->deadline;
    return std::nullopt;
}

// The moment of the deadline itself counts as expired. A wait for a card ends with kNoCardInTime,
// a wait for keys with kTimeout.
std::optional<UnitAnswer> CtTerminal::Poll(std::uint64_t nowMs) {
    if (!dialogue_ || !dialogue_->timeoutMs || nowMs < dialogue_->deadline) return std::nullopt;
    log_("dialogue timed out");
    switch (dialogue_->kind) {
    case Dialogue::Kind::kWaitInsert:
    case Dialogue::Kind::kWaitRemove: return End(Terminal(sw::kNoCardInTime));
    default: return End(Terminal(sw::kTimeout));
    }
}

std::optional<UnitAnswer> CtTerminal::TimeOut(std::uint64_t nowMs) {
    if (!dialogue_) return std::nullopt;
    // Poll skips a dialogue with timeoutMs 0, so one without a limit gets 1 here to let it end
    // through the same path.
    dialogue_->timeoutMs = std::max<std::uint32_t>(dialogue_->timeoutMs, 1);
    dialogue_->deadline = nowMs;
    return Poll(nowMs);
}

// An empty result has two meanings: the frame was refused because a dialogue runs, or the command
// has started one and its answer follows from a key, a card or the clock.
std::optional<UnitAnswer> CtTerminal::Command(std::uint8_t dad, std::span<const std::uint8_t> command,
                                              std::uint64_t nowMs) {
    if (dialogue_) {
        log_("command refused: a dialogue runs");
        return std::nullopt;
    }
    bool pending = false;
    UnitAnswer answer;
    if (ForSecondSlot(dad, command)) {
        // The slot's own commands, run as the first slot's with its state swapped in.
        Bytes own(command.begin(), command.end());
        // P1 names the slot, and the first slot's handlers expect 01 there. ForSecondSlot has made
        // sure that a terminal frame has at least four bytes, so index 2 exists.
        if (dad == unit::kTerminal) own[2] = 0x01;
        // From here to the second swap the members card_, cardActive_ and protocol_ describe slot
        // 2; leaving in between would keep the slots exchanged.
        SwapSlots();
        answer = dad == unit::kTerminal ? TerminalCommand(own, nowMs, pending) : IccCommand(own, nowMs, pending);
        if (pending) {
            // Waiting for a card or a key belongs to the first slot: the second answers at once.
            dialogue_.reset();
            ShowIdle();
            pending = false;
            answer = Terminal(sw::kNoCardInTime);
        }
        SwapSlots();
        // The handlers name the first slot as the sender; the host must see the one it asked.
        if (answer.unit == unit::kIcc1) answer.unit = unit::kIcc2;
        return answer;
    }
    switch (dad) {
    case unit::kTerminal: answer = TerminalCommand(command, nowMs, pending); break;
    case unit::kIcc1: answer = IccCommand(command, nowMs, pending); break;
    case unit::kModules: answer = ModuleCommand(command); break;
    default: answer = {dad, StatusOnly(sw::kNoCard)}; break;
    }
    if (pending) return std::nullopt;
    return answer;
}

// A terminal command goes to slot 2 by P1 = 02, and just for the instructions listed. 20 12 02 01
// is taken, whereas 20 18 02 00 is not: keypad PIN entry belongs to the first slot.
bool CtTerminal::ForSecondSlot(std::uint8_t dad, std::span<const std::uint8_t> command) const {
    if (model_.cardSlots < 2) return false;
    if (dad == unit::kIcc2) return true;
    if (dad != unit::kTerminal || command.size() < 4 || command[2] != 0x02) return false;
    const std::uint8_t ins = command[1];
    if (command[0] == 0x80) return ins == 0x60;  // the card's interface parameters
    return command[0] == 0x20 && (ins == 0x11 || ins == 0x12 || ins == 0x13 || ins == 0x14 || ins == 0x15);
}

// The state kept per slot; a member added for one slot has to be swapped here too, or slot 2 would
// work on the value of slot 1.
void CtTerminal::SwapSlots() {
    std::swap(card_, card2_);
    std::swap(cardActive_, cardActive2_);
    std::swap(protocol_, protocol2_);
}

void CtTerminal::InsertSlotCard(int slot, std::unique_ptr<SimCard> card) {
    if (slot != 2) {
        InsertCard(std::move(card), 0);
        return;
    }
    RemoveSlotCard(2);
    card2_ = std::move(card);
    cardActive2_ = false;
    log_("card inserted in slot 2 (" + card2_->Kind() + ")");
}

void CtTerminal::RemoveSlotCard(int slot) {
    if (slot != 2) {
        RemoveCard(0);
        return;
    }
    if (!card2_) return;
    if (cardActive2_) card2_->PowerOff();
    card2_.reset();
    cardActive2_ = false;
    log_("card removed from slot 2");
}

void CtTerminal::WithCard(int slot, const std::function<void(SimCard*)>& f) { f(slot == 2 ? card2_.get() : card_.get()); }

// pending set to true means that a dialogue was started and the returned answer is a blank that
// Command throws away. The order of the tests matters: the classes 00, 80 and FF carry data of
// their own shape and are served before the rest is parsed as data objects.
UnitAnswer CtTerminal::TerminalCommand(std::span<const std::uint8_t> command, std::uint64_t nowMs, bool& pending) {
    // The escape's frame is no APDU (its Lc covers the code alone): taken before the parse.
    if (command.size() >= 4 && command[0] == 0xFF && command[1] == 0x80 && command[2] == 0x04 && command[3] == 0x00 &&
        model_.modelClass == 6)
        return ReaderEscape(command);
    auto apdu = CommandApdu::Parse(command);
    if (!apdu) return Terminal(sw::kWrongLength);
    if (apdu->cla == 0x80 && apdu->ins == 0x61) return StapleSignatureCount(apdu->p1, apdu->p2);
    // Secoder commands: no model carries the secoder application.
    if (apdu->cla == 0x20 && apdu->ins >= 0x70 && apdu->ins <= 0x74) return Terminal(sw::kInsNotSupported);
    if (apdu->cla == 0x00 && apdu->ins == 0xA4) return {unit::kTerminal, files_.Select(apdu->data)};
    if (apdu->cla == 0x00 && apdu->ins == 0xB0) return {unit::kTerminal, files_.ReadSelected()};
    if (apdu->cla == 0xFF) return VendorCommand(command);
    if (apdu->cla == 0x80 && apdu->ins == 0x60) return SetInterfaceParameter(apdu->data);
    if (apdu->cla != 0x20) return Terminal(sw::kClaNotSupported);
    auto objects = ParseDataObjects(apdu->data);
    if (!objects) return Terminal(sw::kWrongData);
    switch (apdu->ins) {
    // The readers take 20 10 (the reset the reader library sends a card, with or without its answer)
    // as RESET CT.
    case 0x10:
    case 0x11: return ResetCt(apdu->p1, apdu->p2);
    case 0x12: {  // REQUEST ICC
        if (apdu->p1 != 0x01 || apdu->p2 > 0x02) return Terminal(sw::kWrongParams);
        if (CardActive()) return Terminal(sw::kCardAlreadyActive);
        // A card already in the slot is activated at once, whatever the waiting time. Without a
        // card, object 80 gives the seconds to wait, and 0 or no object means no wait.
        if (card_) return ActivateCard(apdu->p2);
        std::uint32_t seconds = Seconds(FindObject(*objects, 0x80), 0);
        if (seconds == 0) return Terminal(sw::kNoCardInTime);
        auto d = std::make_unique<Dialogue>();
        d->kind = Dialogue::Kind::kWaitInsert;
        d->timeoutMs = seconds * 1000;
        d->prompts = {Text(FindObject(*objects, 0x50), kInsertPrompt)};
        // P2 is kept for InsertCard, which activates the card and answers in the form asked for
        // here.
        d->answerKind = apdu->p2;
        Start(std::move(d), nowMs);
        pending = true;
        return {};
    }
    case 0x13: return GetStatus(apdu->p1, apdu->p2);
    case 0x14:  // DEACTIVATE ICC
        if (apdu->p1 != 0x01) return Terminal(sw::kWrongParams);
        if (card_ && cardActive_) card_->PowerOff();
        cardActive_ = false;
        return Terminal(sw::kOk);
    case 0x15: {  // EJECT ICC
        if (apdu->p1 != 0x01) return Terminal(sw::kWrongParams);
        // The power goes before the wait, so the card is already inactive while the prompt asks
        // for its removal.
        if (card_ && cardActive_) card_->PowerOff();
        cardActive_ = false;
        std::uint32_t seconds = Seconds(FindObject(*objects, 0x80), 0);
        if (!card_ || seconds == 0) return Terminal(sw::kOk);
        auto d = std::make_unique<Dialogue>();
        d->kind = Dialogue::Kind::kWaitRemove;
        d->timeoutMs = seconds * 1000;
        d->prompts = {Text(FindObject(*objects, 0x50), kRemovePrompt)};
        Start(std::move(d), nowMs);
        pending = true;
        return {};
    }
    case 0x16: {  // INPUT from the keypad
        if (!model_.keypad) return Terminal(sw::kInsNotSupported);
        if (apdu->p1 != 0x50) return Terminal(sw::kWrongParams);
        auto d = std::make_unique<Dialogue>();
        d->kind = Dialogue::Kind::kInput;
        // No object 80 takes the default time, whereas a given 0 makes an entry without a limit.
        d->timeoutMs = Seconds(FindObject(*objects, 0x80), kDefaultEntrySeconds) * 1000;
        d->prompts = {Text(FindObject(*objects, 0x50), "")};
        d->stars = apdu->p2 != 0x00;
        // Le limits the number of digits, at most 16: Le 04 allows four, no Le allows 16.
        d->maxLength = std::min<std::size_t>(kMaxInput, apdu->le.value_or(kMaxInput));
        Start(std::move(d), nowMs);
        pending = true;
        return {};
    }
    case 0x17: {  // OUTPUT to the display
        if (!model_.display) return Terminal(sw::kInsNotSupported);
        if (apdu->p1 != 0x40) return Terminal(sw::kWrongParams);
        ShowOutput(Text(FindObject(*objects, 0x50), ""));
        return Terminal(sw::kOk);
    }
    case 0x18:
    case 0x19: {
        // An answer here is a refusal; without one the keypad dialogue is running.
        auto answer = StartVerification(apdu->ins == 0x19, apdu->p1, apdu->data, nowMs);
        if (answer) return *answer;
        pending = true;
        return {};
    }
    default: return Terminal(sw::kInsNotSupported);
    }
}

// P1 00 resets the whole terminal, both slots included; P1 01 is a reset of one card, which for
// slot 2 arrives here with the slots swapped.
UnitAnswer CtTerminal::ResetCt(std::uint8_t p1, std::uint8_t p2) {
    if (p2 > 0x02) return Terminal(sw::kWrongParams);
    if (p1 == 0x00) {
        if (card_ && cardActive_) card_->PowerOff();
        cardActive_ = false;
        if (card2_ && cardActive2_) card2_->PowerOff();
        cardActive2_ = false;
        ShowIdle();
        return Terminal(sw::kOk);
    }
    if (p1 != 0x01) return Terminal(sw::kWrongParams);
    if (!card_) return Terminal(sw::kTimeout);
    // Power off first, so that the card starts afresh and forgets, for example, a verified PIN.
    if (cardActive_) card_->PowerOff();
    cardActive_ = false;
    return ActivateCard(p2);
}

// Needs a card in the slot. P2 picks the data: 00 none, 01 the whole answer to reset, 02 its
// historical bytes, left empty for a memory card. The status word tells a processor card from a
// memory card even when no data are asked for.
UnitAnswer CtTerminal::ActivateCard(std::uint8_t p2) {
    card_->PowerOn();
    cardActive_ = true;
    log_("card activated (" + card_->Kind() + ")");
    Bytes data;
    Bytes atr = card_->Atr();
    if (p2 == 0x01) data = atr;
    if (p2 == 0x02) data = card_->IsProcessorCard() ? HistoricalBytes(atr) : Bytes{};
    return {unit::kTerminal, WithStatus(std::move(data), card_->IsProcessorCard() ? sw::kOkProcessorCard : sw::kOk)};
}

UnitAnswer CtTerminal::GetStatus(std::uint8_t p1, std::uint8_t p2) {
    Bytes out;
    if (p1 == 0x00 && p2 == 0x46) {
        AppendObject(out, 0x46, model_.Identification());
    } else if ((p1 == 0x00 || p1 == 0x01) && p2 == 0x80) {
        AppendObject(out, 0x80, Bytes{IccStatus()});
    } else if (p1 == 0x00 && p2 == 0x81) {
        AppendObject(out, 0x81, model_.FunctionalUnits());
    } else if (p1 == 0x01 && p2 == 0x00) {
        // The ICC interface's state: unit, length, extended error (none), two reserved bytes and
        // the transmission protocol.
        if (!card_) return Terminal(sw::kNoCard);
        // A plain record, not a data object: 04 counts the four bytes after it. protocol_ is 0 for
        // T=0 and 1 for T=1.
        out = {0x01, 0x04, 0x00, 0x00, 0x00, protocol_};
    } else {
        return Terminal(sw::kWrongParams);
    }
    return {unit::kTerminal, WithStatus(std::move(out), sw::kOk)};
}

UnitAnswer CtTerminal::SetInterfaceParameter(const Bytes& data) {
    auto objects = ParseDataObjects(data);
    if (!objects) return Terminal(sw::kWrongData);
    for (const auto& o : *objects) {
        switch (o.tag) {
        case 0x7F20:  // contrast: (6 - level) * 8, level 0 to 6
        case 0x7F21:  // back-light: 48 - 8 * level, level 0 to 5
            if (!model_.display) return Terminal(sw::kFuncNotSupported);
            // One value byte; the host's service sends it followed by a 00.
            if (o.value.empty() || o.value.size() > 2 || (o.value.size() == 2 && o.value[1] != 0) ||
                o.value[0] > 48 || o.value[0] % 8 != 0)
                return Terminal(sw::kWrongData);
            // Back-light ends at level 5, so 8 is its lowest value (48 - 40); contrast goes down
            // to 0 at level 6.
            if (o.tag == 0x7F21 && o.value[0] < 8) return Terminal(sw::kWrongData);
            (o.tag == 0x7F20 ? contrast_ : backlight_) = o.value[0];
            log_(std::string(o.tag == 0x7F20 ? "contrast " : "back-light ") + std::to_string(o.value[0]));
            break;
        case 0x22:  // the protocol: 1 T=0, 2 T=1
            if (o.value.size() != 1 || o.value[0] < 1 || o.value[0] > 2) return Terminal(sw::kWrongData);
            protocol_ = static_cast<std::uint8_t>(o.value[0] - 1);
            break;
        case 0x10: case 0x11: case 0x12: case 0x13:
        case 0x21: case 0x23: case 0x24: case 0x25:
            break;  // the values the terminal works with already
        default: return Terminal(sw::kTagUnknown);
        }
    }
    return Terminal(sw::kOk);
}

std::optional<UnitAnswer> CtTerminal::StartVerification(bool modify, std::uint8_t p1, const Bytes& data,
                                                        std::uint64_t nowMs) {
    if (!model_.keypad) return Terminal(sw::kInsNotSupported);
    if (p1 != 0x01) return Terminal(sw::kWrongParams);
    auto objects = ParseDataObjects(data);
    if (!objects) return Terminal(sw::kWrongData);
    const DataObject* command = FindObject(*objects, 0x52);
    // Object 52 begins with the control byte and the PIN position, for a change also the new PIN's
    // position; the card command follows with at least its four header bytes. 01 06 00 20 00 81
    // means ASCII, position 6, command 00 20 00 81.
    std::size_t head = modify ? 3 : 2;
    if (!command || command->value.size() < head + 4) return Terminal(sw::kWrongData);
    if (!card_) return Terminal(sw::kNoCard);
    if (!cardActive_) return Terminal(sw::kCardNotActive);
    auto d = std::make_unique<Dialogue>();
    d->kind = Dialogue::Kind::kPin;
    d->modify = modify;
    d->control = command->value[0];
    d->oldPosition = command->value[1];
    d->newPosition = modify ? command->value[2] : command->value[1];
    // The old PIN is asked for when it has a place of its own. Positions 6 and 0 ask for old and
    // new, 0 and 6 or 6 and 6 for the new one alone.
    d->askOld = modify && d->oldPosition != 0 && d->oldPosition != d->newPosition;
    d->apdu.assign(command->value.begin() + static_cast<std::ptrdiff_t>(head), command->value.end());
    d->minLength = kMinPin;
    d->maxLength = kMaxPin;
    // A fixed length in the control byte wins: 42 means exactly four digits in format 2. Otherwise
    // object 51 can give minimum and maximum, 04 08 for four to eight; limits that make no range
    // leave the defaults.
    if (std::size_t fixed = d->control >> 4; fixed) {
        d->minLength = d->maxLength = fixed;
    } else if (const DataObject* limits = FindObject(*objects, 0x51);
               limits && limits->value.size() == 2 && limits->value[0] <= 0x10 && limits->value[1] <= 0x10 &&
               limits->value[0] <= limits->value[1] && limits->value[0] > 0) {
        d->minLength = limits->value[0];
        d->maxLength = limits->value[1];
    }
    d->timeoutMs = Seconds(FindObject(*objects, 0x80), kDefaultEntrySeconds) * 1000;
    std::string first = Text(FindObject(*objects, 0x50), modify ? (d->askOld ? kOldPinPrompt : kNewPinPrompt) : kPinPrompt);
    if (!modify) {
        d->prompts = {first};
    } else {
        const DataObject* second = FindObject(*objects, 0x51);
        // For a change object 51 has two uses: two bytes up to 10 hex are limits, and other
        // content is the prompt for the new PIN.
        bool secondIsText = second && !(second->value.size() == 2 && second->value[0] <= 0x10 && second->value[1] <= 0x10);
        std::string next = secondIsText ? Text(second, kNewPinPrompt) : kNewPinPrompt;
        // The number of prompts decides when PressKey calls FinishPin, and FinishPin counts on the
        // last two entries being the new PIN and its repetition.
        d->prompts = d->askOld ? std::vector<std::string>{first, next, kConfirmPrompt}
                               : std::vector<std::string>{first, kConfirmPrompt};
    }
    log_(std::string(modify ? "PIN change" : "PIN entry") + " on the keypad, " + std::to_string(d->minLength) + " to " +
         std::to_string(d->maxLength) + " digits");
    Start(std::move(d), nowMs);
    return std::nullopt;
}

// Called when each prompt has its entry. It puts the digits into a copy of the prepared command,
// sends that to the card and ends the dialogue with the card's answer, which goes out under the
// card's address and not the terminal's.
UnitAnswer CtTerminal::FinishPin() {
    Dialogue& d = *dialogue_;
    int coding = d.control & 0x03;
    Bytes apdu = d.apdu;
    if (!d.modify) {
        InsertPin(apdu, d.newPosition, d.entries[0], coding);
    } else {
        // Next to last: index 1 of old, new, repeat, or index 0 of new, repeat.
        const std::string& fresh = d.entries[d.entries.size() - 2];
        // The card is not asked, so differing entries cost none of its tries.
        if (fresh != d.entries.back()) {
            log_("PIN change: the two new PINs differ");
            return End(Terminal(sw::kPinMismatch));
        }
        std::size_t next = d.newPosition;
        if (d.askOld) {
            // ASCII "1234" at position 6 fills 6 to 9 and returns 10; with a new position of 0 the
            // new PIN starts there.
            std::size_t after = InsertPin(apdu, d.oldPosition, d.entries[0], coding);
            if (next == 0) next = after;
        }
        InsertPin(apdu, next, fresh, coding);
    }
    if (!card_ || !cardActive_) return End(Terminal(card_ ? sw::kCardNotActive : sw::kNoCard));
    Bytes answer = card_->Transmit(apdu);
    // The log gets at most the last two bytes of the answer; the PIN and the command holding it
    // stay out.
    log_("PIN command to the card, card answered " + HexText(std::span(answer).last(std::min<std::size_t>(2, answer.size()))));
    return End({unit::kIcc1, std::move(answer)});
}

CtTerminal::KeyResult CtTerminal::PressKey(Key key, std::uint64_t nowMs) {
    KeyResult result;
    if (!dialogue_) {
        // Outside a dialogue only the function keys are reported; digits mean nothing.
        result.report = IsDigit(key) ? KeyReport::kNone : KeyReport::kFunc;
        return result;
    }
    // d dies when End or FinishPin runs, so the branches that call them return before ShowEntry,
    // which needs a live dialogue.
    Dialogue& d = *dialogue_;
    bool entry = d.kind == Dialogue::Kind::kPin || d.kind == Dialogue::Kind::kInput;
    result.report = IsDigit(key) ? (entry ? KeyReport::kNum : KeyReport::kNone) : KeyReport::kFunc;
    if (d.timeoutMs) d.deadline = nowMs + d.timeoutMs;  // the time limit runs from the last key
    // Stands before the test for cancel, because here cancel is a key to report like the others.
    if (d.kind == Dialogue::Kind::kGetKey) {
        // Indexed by the distance from Key::kOk, so the table has to follow the order of the enum.
        static constexpr std::uint8_t kCodes[] = {0x0D, 0x1B, 0x0A};
        std::uint8_t code = IsDigit(key) ? static_cast<std::uint8_t>('0' + static_cast<int>(key))
                                         : kCodes[static_cast<int>(key) - static_cast<int>(Key::kOk)];
        result.report = IsDigit(key) ? KeyReport::kNum : KeyReport::kFunc;
        result.answer = End({unit::kTerminal, WithStatus({code}, sw::kOk)});
        return result;
    }
    if (key == Key::kCancel) {
        result.answer = End(Terminal(sw::kCancelled));
        return result;
    }
    if (!entry) return result;  // waiting for a card: only cancel counts
    if (IsDigit(key)) {
        if (d.current.size() < d.maxLength) d.current += static_cast<char>('0' + static_cast<int>(key));
    } else if (key == Key::kClear) {
        // Clears the entry in progress; PINs already confirmed by OK remain.
        d.current.clear();
    } else if (key == Key::kOk) {
        if (d.current.size() < d.minLength) {
            log_("OK ignored: too few digits");
        } else {
            d.entries.push_back(d.current);
            d.current.clear();
            if (d.kind == Dialogue::Kind::kInput) {
                result.answer = End({unit::kTerminal, WithStatus(ToBytes(d.entries[0]), sw::kOk)});
                return result;
            }
            if (d.entries.size() == d.prompts.size()) {
                result.answer = FinishPin();
                return result;
            }
        }
    }
    ShowEntry();
    return result;
}

std::optional<UnitAnswer> CtTerminal::InsertCard(std::unique_ptr<SimCard> card, std::uint64_t /*nowMs*/) {
    if (card_) RemoveCard(0);
    card_ = std::move(card);
    cardActive_ = false;
    log_("card inserted (" + card_->Kind() + ")");
    if (dialogue_ && dialogue_->kind == Dialogue::Kind::kWaitInsert) {
        std::uint8_t kind = dialogue_->answerKind;
        dialogue_.reset();
        ShowIdle();
        return ActivateCard(kind);
    }
    return std::nullopt;
}

// Ends a wait for removal with kOkProcessorCard and a PIN entry with kNoCard. Free input and the
// wait for a key need no card and go on.
std::optional<UnitAnswer> CtTerminal::RemoveCard(std::uint64_t /*nowMs*/) {
    if (!card_) return std::nullopt;
    if (cardActive_) card_->PowerOff();
    card_.reset();
    cardActive_ = false;
    log_("card removed");
    if (dialogue_ && dialogue_->kind == Dialogue::Kind::kWaitRemove) return End(Terminal(sw::kOkProcessorCard));
    if (dialogue_ && dialogue_->kind == Dialogue::Kind::kPin) return End(Terminal(sw::kNoCard));
    return std::nullopt;
}

// The keypad and display commands are taken before the card is looked at, so they work with an
// empty slot too. Other frames go to the card unchanged.
UnitAnswer CtTerminal::IccCommand(std::span<const std::uint8_t> command, std::uint64_t nowMs, bool& pending) {
    // Feature pseudo-commands of the keypad and display: FF C2 01 <feature>.
    if (command.size() >= 4 && command[0] == 0xFF && command[1] == 0xC2 && command[2] == 0x01) {
        auto apdu = CommandApdu::Parse(command);
        Bytes data = apdu ? apdu->data : Bytes{};
        if (command[3] == 0x0F) {  // write the display
            if (!model_.display) return Terminal(sw::kInsNotSupported);
            ShowOutput(std::string(data.begin(), data.end()));
            return Terminal(sw::kOk);
        }
        if (command[3] == 0x10) {  // wait for one key
            if (!model_.keypad) return Terminal(sw::kInsNotSupported);
            auto d = std::make_unique<Dialogue>();
            d->kind = Dialogue::Kind::kGetKey;
            // No data byte or a 0 takes the default time; 1E gives 30000 ms.
            d->timeoutMs = (data.empty() || data[0] == 0 ? kDefaultEntrySeconds : data[0]) * 1000;
            // Takes over the line already shown, so that starting the wait keeps the host's text
            // on the first line.
            d->prompts = {display_[0]};
            Start(std::move(d), nowMs);
            pending = true;
            return {};
        }
        return Terminal(sw::kWrongParams);
    }
    if (!card_) return {unit::kTerminal, StatusOnly(sw::kNoCard)};
    if (!cardActive_) return {unit::kTerminal, StatusOnly(sw::kCardNotActive)};
    return {unit::kIcc1, card_->Transmit(command)};
}

std::optional<std::string> CtTerminal::TakeRestart() {
    if (auto version = loader_.TakeRestart()) return version;
    return store_.TakeRestart();
}

UnitAnswer CtTerminal::ModuleCommand(std::span<const std::uint8_t> command) {
    if (auto loaderAnswer = loader_.Command(command)) return {unit::kModules, std::move(*loaderAnswer)};
    auto apdu = CommandApdu::Parse(command);
    UnitAnswer answer{unit::kModules, {}};
    if (!apdu) {
        answer.bytes = StatusOnly(sw::kWrongLength);
    } else if (apdu->cla == 0x00 && apdu->ins == 0xA4 && apdu->p1 == 0x00 && apdu->p2 != 0x00) {
        // One of the reader's applications, asked for by number; the module selection stays.
        const auto& apps = model_.applications;
        const bool has = std::find(apps.begin(), apps.end(), apdu->p2) != apps.end();
        answer.bytes = StatusOnly(has ? sw::kOk : sw::kFileNotFound);
    } else if (apdu->cla == 0x00 && apdu->ins == 0xA4 && (apdu->p1 == 0x00 || apdu->p1 == 0x05)) {
        // 00: the first module; 05: the next one.
        std::size_t next = apdu->p1 == 0x00 ? 0 : moduleIndex_ + 1;
        // The host walks the list: with two modules, P1 00 selects index 0, 05 index 1, and
        // another 05 finds nothing. That clears the selection, so 05 keeps failing until 00 starts
        // again.
        if (next < model_.modules.size() && (apdu->p1 == 0x00 || moduleSelected_)) {
            moduleIndex_ = next;
            moduleSelected_ = true;
            answer.bytes = StatusOnly(sw::kOk);
        } else {
            moduleSelected_ = false;
            answer.bytes = StatusOnly(sw::kFileNotFound);
        }
    } else if (apdu->cla == 0x20 && apdu->ins == 0x13 && apdu->p1 == 0x00 && apdu->p2 == 0x00) {
        if (!moduleSelected_) {
            answer.bytes = StatusOnly(sw::kNoCurrentEf);
        } else {
            const FirmwareModule& m = model_.modules[moduleIndex_];
            Bytes out;
            AppendObject(out, 0xD8, Bytes{m.number});
            AppendObject(out, 0xC0, ToBytes(m.name));
            AppendObject(out, 0xC1, Bytes{m.version[0], m.version[1]});
            AppendObject(out, 0xC2, ToBytes(m.date));
            AppendObject(out, 0xC3, ToBytes(m.time));
            AppendObject(out, 0xC4, Bytes{m.state});
            AppendObject(out, 0xC6, Bytes{m.number, 0x00});
            AppendObject(out, 0xC7, Bytes{0x00, 0x00, 0x01, 0x00});
            AppendObject(out, 0xC8, Bytes{0xFF, 0xFF, 0x01, 0x00});
            if (m.name == "DISPLAY") {
                AppendObject(out, 0xCA, Bytes{0x00, contrast_});
                AppendObject(out, 0xCB, Bytes{0x01, 0x02, 0x03, 0x04});
            }
            answer.bytes = WithStatus(std::move(out), sw::kOk);
        }
    } else {
        answer.bytes = StatusOnly(sw::kInsNotSupported);
    }
    return answer;
}

// Rows of 84 bytes, the number each begins with: twelve 4-byte words make 48, and texts of 17, 12
// and 7 bytes make 36.
Bytes CtTerminal::ModuleRecords() const {
    Bytes out;
    auto put32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto text = [&out](const std::string& s, std::size_t n) {
        // Copies at most n - 1 characters and fills with zeros, so a long text is cut and the
        // field still ends in a zero.
        for (std::size_t i = 0; i < n; ++i) out.push_back(i < s.size() && i + 1 < n ? static_cast<std::uint8_t>(s[i]) : 0);
    };
    // The store record's object (module id 1) first, then the modules the memory keeps.
    for (const FirmwareModule& m : model_.modules) {
        if (m.id != 1) continue;
        for (std::uint32_t v : {84u, 0xFFFu, std::uint32_t{m.state}, 1u, 0u, 0x10000u * m.number, 0x8000u,
                                std::uint32_t{m.version[1]}, std::uint32_t{m.version[0]}, 1u, 0u, 0x400u})
            put32(v);
        // The firmware's store record: version, struct id, update time.
        Bytes name = memory_.StoreRecord();
        // On a copy, padded or cut to the 17 bytes of the text field, so that the row keeps its
        // length.
        name.resize(17, 0);
        out.insert(out.end(), name.begin(), name.end());
        text(m.date, 12);
        text(m.time, 7);
    }
    for (const ModuleMemory::Module& m : memory_.Modules()) {
        const ModuleImage& i = m.image;
        for (std::uint32_t v : {84u, 0xFFFu, std::uint32_t{m.state}, i.id, i.variant, i.baseAddress,
                                static_cast<std::uint32_t>(i.code.size()), i.version, i.revision, i.kernelVersion,
                                i.kernelRevision, i.heapSize})
            put32(v);
        text(i.description, 17);
        text(i.date, 12);
        text(i.time, 7);
    }
    return out;
}

Bytes CtTerminal::ReaderInfo() const {
    // The reader information record of the TRX platform: numbers little-endian, texts
    // zero-terminated within their fields.
    Bytes info(756, 0);
    auto put32 = [&info](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) info[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto text = [&info](std::size_t at, const std::string& s, std::size_t room) {
        // The record starts out zeroed, so leaving the last byte of a field alone ends the text;
        // the caller's room must match the next field's offset.
        std::memcpy(info.data() + at, s.data(), std::min(s.size(), room - 1));
    };
    put32(0, 756);
    put32(4, 0x0001FFFF);  // every field below is filled
    put32(8, model_.idProduct);
    std::uint32_t features = 0;
    if (model_.keypad) features |= 0x0001;
    if (model_.display) features |= 0x0002;
    if (model_.biometric) features |= 0x0004;
    // A display with an adjustable back-light.
    if (model_.modelClass == 6 && model_.display) features |= 0x40000 | 0x4000;
    put32(12, features);
    put32(16, static_cast<std::uint32_t>(model_.FirmwareMajor() << 16 | model_.FirmwareMinor() << 8 | model_.FirmwareBuild()));
    put32(20, 0x0100);
    put32(24, 0x100000);
    put32(28, 0x8000);
    char serial[16];
    // Derived from the product id, hence the same for each reader of a model: id 1 gives
    // SN00007919, ten characters that fill the 11-byte field with its zero.
    std::snprintf(serial, sizeof serial, "SN%08u", static_cast<unsigned>(model_.idProduct) * 7919u);
    text(36, serial, 11);
    text(47, "VARNOX", 128);
    text(175, !model_.infoProductName.empty() ? model_.infoProductName : model_.productText.value_or(""), 128);
    text(303, "2009-05-14", 11);
    text(314, "12:00", 6);
    text(320, "2009-05-15", 11);
    text(331, "08:30", 6);
    text(337, "2009-06-01", 11);
    text(348, "10:00", 6);
    text(354, "USB", 6);
    put32(360, 0);
    text(364, model_.firmware, 256);
    // The hardware string names the reader's hardware, as module stores name the hardware they are for.
    text(620, model_.typeCode, 128);
    return info;
}

UnitAnswer CtTerminal::StapleSignatureCount(std::uint8_t p1, std::uint8_t p2) {
    if (model_.stapleSignatures < 0) return Terminal(sw::kInsNotSupported);
    if (p1 != 0x82 || p2 != 0x00) return Terminal(sw::kWrongParams);
    const auto count = static_cast<std::uint16_t>(model_.stapleSignatures);
    return {unit::kTerminal, WithStatus(Bytes{static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)},
                                        sw::kOk)};
}

// Answers in a form of its own: four status bytes, low byte first, then the output, with no card
// status word at the end. The option's value is written and read through one pointer, so a write
// answers with the new value.
UnitAnswer CtTerminal::ReaderEscape(std::span<const std::uint8_t> command) {
    constexpr std::uint32_t kInvalidParameter = 0xC000000D, kNotSupported = 0xC00000BB;
    constexpr std::uint32_t kReaderOptions = 0x31307C;
    auto word = [&command](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | command[at + static_cast<std::size_t>(i)];
        return v;
    };
    auto answer = [](std::uint32_t status, Bytes output) {
        Bytes out;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(status >> (8 * i)));
        out.insert(out.end(), output.begin(), output.end());
        return UnitAnswer{unit::kTerminal, std::move(out)};
    };
    // Thirteen bytes cover the code at 5 to 8 and reach the start of the input at 13, so word and
    // subspan stay in range.
    if (command.size() < 13 || command[4] != 0x04) return answer(kInvalidParameter, {});
    const std::uint32_t code = word(5);
    const std::span<const std::uint8_t> input = command.subspan(13);
    if (code != kReaderOptions) {
        log_("escape " + std::to_string(code) + " not supported");
        return answer(kNotSupported, {});
    }
    // Reader option: 01 00 00 01, the option, 00, the value (FF reads it).
    if (input.size() != 7 || input[0] != 0x01 || input[1] != 0x00 || input[2] != 0x00 || input[3] != 0x01 ||
        input[5] != 0x00)
        return answer(kInvalidParameter, {});
    std::uint8_t* option = nullptr;
    if (input[4] == 0x31) option = &buzzer_;
    if (input[4] == 0x32 && model_.display) option = &displayTimeout_;
    if (option == nullptr) return answer(kNotSupported, {});
    // FF is the request to read and so can never be stored.
    if (input[6] != 0xFF) {
        *option = input[6];
        log_(std::string(input[4] == 0x31 ? "buzzer " : "display time-out ") + std::to_string(input[6]));
    }
    return answer(0, Bytes{0x00, 0x00, 0x00, 0x00, *option});
}

UnitAnswer CtTerminal::VendorCommand(std::span<const std::uint8_t> command) {
    auto apdu = CommandApdu::Parse(command);
    if (!apdu) return Terminal(sw::kWrongLength);
    // Order decides who serves an instruction: the store, where the model has one, then module
    // memory on class 6, then the commands below. A frame the store gives no answer to goes on
    // down the list.
    if (model_.firmwareStore)
        if (auto answer = store_.Command(apdu->ins, apdu->p1, apdu->p2, apdu->data))
            return {unit::kTerminal, std::move(*answer)};
    if (model_.modelClass == 6 && ((apdu->ins == 0x80 && apdu->p1 == 0x05) || (apdu->ins >= 0xB2 && apdu->ins <= 0xB5)))
        return ModuleMemoryCommand(*apdu);
    if (apdu->ins == 0x80 && apdu->p2 == 0x00) {
        switch (apdu->p1) {
        case 0x00: return {unit::kTerminal, WithStatus(ModuleRecords(), sw::kOk)};
        case 0x01: return {unit::kTerminal, WithStatus(ReaderInfo(), sw::kOk)};
        case 0x03:
            Show("Kavira", "Original");
            return Terminal(sw::kOk);
        default: return Terminal(sw::kWrongParams);
        }
    }
    if (apdu->ins == 0xB1) {
        Bytes& record = memory_.StoreRecord();
        if (apdu->p1 == 0x00) return {unit::kTerminal, WithStatus(record, sw::kOk)};
        if (apdu->p1 == 0x01) {
            if (apdu->data.size() != record.size()) return Terminal(sw::kWrongLength);
            record = apdu->data;
            log_("module store record " + HexText(record));
            return Terminal(sw::kOk);
        }
        return Terminal(sw::kWrongParams);
    }
    return Terminal(sw::kInsNotSupported);
}

UnitAnswer CtTerminal::ModuleMemoryCommand(const CommandApdu& apdu) {
    // The outcome travels as one data byte under kOk; the status word alone does not tell whether
    // a load succeeded.
    auto result = [](std::uint8_t r) { return UnitAnswer{unit::kTerminal, WithStatus(Bytes{r}, sw::kOk)}; };
    auto le32 = [this](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | transfer_[at + static_cast<std::size_t>(i)];
        return v;
    };
    // A length-prefixed part of the transfer buffer at `at`; false when it runs past the end.
    auto part = [this, &le32](std::size_t& at, std::span<const std::uint8_t>& out) {
        // Compares with what is left instead of adding n to at, so a huge length cannot wrap
        // around. 03 00 00 00 AA BB CC gives AA BB CC and moves at to 7.
        if (transfer_.size() - at < 4) return false;
        const std::size_t n = le32(at);
        at += 4;
        if (transfer_.size() - at < n) return false;
        out = std::span<const std::uint8_t>(transfer_).subspan(at, n);
        at += n;
        return true;
    };
    switch (apdu.ins) {
    case 0x80: {  // memory figures: total and free bytes
        Bytes out;
        for (std::uint32_t v : {ModuleMemory::kTotalBytes, memory_.FreeBytes()})
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return {unit::kTerminal, WithStatus(std::move(out), sw::kOk)};
    }
    case 0xB2:
        log_("module memory: all modules deleted");
        Show("Module", "geloescht");
        return result(memory_.DeleteAll());
    case 0xB3:  // the transfer buffer: P1 00 starts it anew, 01 adds
        if (apdu.p1 == 0x00) transfer_.clear();
        else if (apdu.p1 != 0x01) return Terminal(sw::kWrongParams);
        // Tested before the append, so a piece that is too much is refused whole; with P1 00 the
        // old content is gone by then.
        if (transfer_.size() + apdu.data.size() > 2 * ModuleMemory::kTotalBytes) return Terminal(sw::kNotEnoughMemory);
        transfer_.insert(transfer_.end(), apdu.data.begin(), apdu.data.end());
        return Terminal(sw::kOk);
    case 0xB4: {  // the buffer's request: 01 key update, 02 load, 03 check
        std::size_t at = 0;
        // Views into transfer_, which must therefore stay unchanged until the request is done.
        std::span<const std::uint8_t> key, image, signature;
        // Stays the answer when P1 is unknown or the parts do not fill the buffer exactly.
        std::uint8_t r = module_result::kBadRequest;
        if (apdu.p1 == 0x01) {
            r = memory_.UpdateKey(transfer_);
            log_("module memory: key update " + std::to_string(r));
        } else if (apdu.p1 == 0x02 && part(at, image) && part(at, signature) && at == transfer_.size()) {
            r = memory_.Load(image, signature);
            auto parsed = ModuleImage::Parse(image);
            log_("module memory: load " + (parsed ? parsed->description : std::string("?")) + " " + std::to_string(r));
            if (!silent_ && parsed) Show("Lade Modul", parsed->description);
        } else if (apdu.p1 == 0x03 && part(at, key) && part(at, image) && part(at, signature) && at == transfer_.size()) {
            r = ModuleMemory::Check(key, image, signature);
        }
        // Emptied whatever the outcome, so the next request needs a new upload.
        transfer_.clear();
        return result(r);
    }
    case 0xB5:  // silent mode: P2 1 on, 0 off
        silent_ = apdu.p2 == 0x01;
        return Terminal(sw::kOk);
    default:
        return Terminal(sw::kInsNotSupported);
    }
}

}  // namespace sim
