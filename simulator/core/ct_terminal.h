// The card terminal of a simulated reader: its answers to CT-BCS commands (RESET CT, REQUEST ICC,
// GET STATUS, EJECT and DEACTIVATE ICC, INPUT, OUTPUT, PERFORM and MODIFY VERIFICATION, SET
// INTERFACE PARAMETER for contrast and back-light), its vendor commands (module list, reader
// information, module store, firmware store), its module unit, its own files, the keypad and display dialogues,
// and the card slot. Knows nothing of blocks or transports: commands in, answers out, time given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/core/apdu.h"
#include "simulator/core/bytes.h"
#include "simulator/core/ct_files.h"
#include "simulator/core/module_memory.h"
#include "simulator/core/firmware_loader.h"
#include "simulator/core/firmware_store.h"
#include "simulator/core/reader_model.h"
#include "simulator/core/sim_card.h"

namespace sim {

// Keys of the keypad: the ten digits, OK, cancel and clear.
enum class Key : std::uint8_t { k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, kOk, kCancel, kClear };

std::optional<Key> KeyFromChar(char c);  // '0'-'9', 'o'/'O' OK, 'c'/'C' cancel, 'x'/'X' clear
inline Key DigitKey(int d) { return static_cast<Key>(d); }
inline bool IsDigit(Key k) { return k <= Key::k9; }

// Unit addresses: who sends a command, who answers it.
namespace unit {
inline constexpr std::uint8_t kIcc1 = 0;
inline constexpr std::uint8_t kTerminal = 1;
inline constexpr std::uint8_t kHost = 2;
inline constexpr std::uint8_t kIcc2 = 3;
inline constexpr std::uint8_t kModules = 13;
}  // namespace unit

struct UnitAnswer {
    std::uint8_t unit = unit::kTerminal;  // the answering unit
    Bytes bytes;                          // ending with SW1 SW2
};

class CtTerminal {
public:
    using Logger = std::function<void(const std::string&)>;

    static constexpr std::uint32_t kDefaultEntrySeconds = 15;
    static constexpr std::size_t kDisplayWidth = 16;

    CtTerminal(const ReaderModel& model, Logger log);
    ~CtTerminal();

    // A command to a unit: its answer, or nullopt while the command waits for keys, a card or time.
    std::optional<UnitAnswer> Command(std::uint8_t dad, std::span<const std::uint8_t> command, std::uint64_t nowMs);

    // What the reader reports of a key to the host.
    enum class KeyReport { kNone, kNum, kFunc };
    struct KeyResult {
        KeyReport report = KeyReport::kNone;
        std::optional<UnitAnswer> answer;  // a dialogue that the key ended
    };
    KeyResult PressKey(Key key, std::uint64_t nowMs);

    // Ends a dialogue whose time is up.
    std::optional<UnitAnswer> Poll(std::uint64_t nowMs);
    // Ends the running dialogue now as its time limit would (the control's stand-in for waiting).
    std::optional<UnitAnswer> TimeOut(std::uint64_t nowMs);
    std::optional<std::uint64_t> NextDueMs() const;
    bool Busy() const { return dialogue_ != nullptr; }
    // Drops a running dialogue without an answer (resynchronisation, close).
    void Abort();
    // Power lost: the card is powered down, the display shows its idle text.
    void PowerDown();

    // The slot. Inserting or removing may end a dialogue that waits for it.
    std::optional<UnitAnswer> InsertCard(std::unique_ptr<SimCard> card, std::uint64_t nowMs);
    std::optional<UnitAnswer> RemoveCard(std::uint64_t nowMs);
    bool HasCard() const { return card_ != nullptr; }
    // A model with two slots: the second slot's card (slot 2; slot 1 is the calls above). No
    // dialogue waits for the second slot.
    // (Named apart from the first slot's calls: RemoveCard(0) must never mean a slot.)
    void InsertSlotCard(int slot, std::unique_ptr<SimCard> card);
    void RemoveSlotCard(int slot);
    bool HasCard(int slot) const { return slot == 2 ? card2_ != nullptr : HasCard(); }
    void WithCard(int slot, const std::function<void(SimCard*)>& f);
    bool CardActive() const { return card_ && cardActive_; }
    SimCard* Card() { return card_.get(); }

    std::array<std::string, 2> Display() const { return display_; }
    std::uint8_t ContrastValue() const { return contrast_; }
    std::uint8_t BacklightValue() const { return backlight_; }
    Bytes ModuleStoreRecord() const { return memory_.StoreRecord(); }
    // The module memory of a TRX-platform reader (kept by the host across a replug).
    const ModuleMemory& Modules() const { return memory_; }
    void SetModules(ModuleMemory memory) { memory_ = std::move(memory); }
    // The firmware loader (models without one refuse every loader command as the module unit does).
    FirmwareLoader& Loader() { return loader_; }
    const FirmwareLoader& Loader() const { return loader_; }
    // A new firmware was taken (by the loader, or the firmware store of the PIN-pad platform's
    // readers): the version the reader restarts with, taken once.
    std::optional<std::string> TakeRestart();
    bool RestartPending() const { return loader_.RestartPending() || store_.RestartPending(); }
    // The reader options of the TRX platform's escape: buzzer on (1) or off (0), display time-out in seconds.
    std::uint8_t BuzzerValue() const { return buzzer_; }
    std::uint8_t DisplayTimeoutValue() const { return displayTimeout_; }

private:
    struct Dialogue;

    UnitAnswer Terminal(std::uint16_t status) const;
    UnitAnswer TerminalCommand(std::span<const std::uint8_t> command, std::uint64_t nowMs, bool& pending);
    UnitAnswer IccCommand(std::span<const std::uint8_t> command, std::uint64_t nowMs, bool& pending);
    UnitAnswer ModuleCommand(std::span<const std::uint8_t> command);
    UnitAnswer VendorCommand(std::span<const std::uint8_t> command);
    // The TRX platform's module memory: delete all, the transfer buffer and what is done with it
    // (key update, load, check), the memory figures, silent mode.
    UnitAnswer ModuleMemoryCommand(const CommandApdu& apdu);
    // The TRX platform's escape (FF 80 04 00): a control code and its input, answered with a 4-byte
    // status (low byte first) and the output, without a status word.
    UnitAnswer ReaderEscape(std::span<const std::uint8_t> command);
    UnitAnswer StapleSignatureCount(std::uint8_t p1, std::uint8_t p2);
    UnitAnswer ResetCt(std::uint8_t p1, std::uint8_t p2);
    UnitAnswer GetStatus(std::uint8_t p1, std::uint8_t p2);
    UnitAnswer SetInterfaceParameter(const Bytes& data);
    UnitAnswer ActivateCard(std::uint8_t p2);
    std::optional<UnitAnswer> StartVerification(bool modify, std::uint8_t p1, const Bytes& data, std::uint64_t nowMs);
    UnitAnswer FinishPin();
    void Start(std::unique_ptr<Dialogue> dialogue, std::uint64_t nowMs);
    UnitAnswer End(UnitAnswer answer);
    void ShowIdle();
    void Show(const std::string& line1, const std::string& line2);
    // A text from the host (OUTPUT, write-display) over both lines: its first 16 characters on the
    // first line, the rest on the second.
    void ShowOutput(const std::string& text);
    void ShowEntry();
    std::uint8_t IccStatus() const;
    // Whether a command belongs to the second slot: addressed to ICC 2, or a CT-BCS command of the
    // card (reset, request, status, deactivate, eject) or its interface parameters naming ICC 2 in P1.
    bool ForSecondSlot(std::uint8_t dad, std::span<const std::uint8_t> command) const;
    // Exchanges the second slot's state with the first's, so that the commands of one slot serve
    // the other.
    void SwapSlots();
    Bytes ModuleRecords() const;
    Bytes ReaderInfo() const;

    const ReaderModel& model_;
    Logger log_;
    std::unique_ptr<SimCard> card_;
    bool cardActive_ = false;
    std::unique_ptr<Dialogue> dialogue_;
    std::array<std::string, 2> display_;
    std::uint8_t contrast_ = 24;   // level 3 of 0 to 6: (6 - 3) * 8
    std::uint8_t backlight_ = 24;  // level 3 of 0 to 5: 48 - 8 * 3
    // The card's transmission protocol as the interface parameter 0x22 chose it: 0 T=0, 1 T=1.
    std::uint8_t protocol_ = 1;
    // The second slot (models with two), swapped in while one of its commands runs.
    std::unique_ptr<SimCard> card2_;
    bool cardActive2_ = false;
    std::uint8_t protocol2_ = 1;
    FirmwareLoader loader_;
    FirmwareStore store_;  // used by the models that have one
    std::size_t moduleIndex_ = 0;
    bool moduleSelected_ = false;
    ModuleMemory memory_;
    Bytes transfer_;  // the module memory's transfer buffer
    bool silent_ = false;
    CtFiles files_;
    std::uint8_t buzzer_ = 1;
    std::uint8_t displayTimeout_ = 30;
};

}  // namespace sim
