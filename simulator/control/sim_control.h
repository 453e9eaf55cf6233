// The client side of the simulator's control: plug and unplug simulated readers of a root, put
// cards in and take them out, press keys, read the display, script faults and read a reader's
// log, through the control socket of the simulator inside the root's system host. The tests use
// this API; people use kvsim, which is built on it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim::control {

class SimControl {
public:
    // The root named by KAVIRA_ROOT (platform::RootFolder), or the one given.
    SimControl();
    explicit SimControl(std::filesystem::path root);

    // Makes sure the simulator runs inside the root's host (loads its plug-in, starting the host
    // when it is not running); false when it could not.
    bool EnsureRunning();

    // One request in the text form of the control socket; the reply ("OK ..." or "ERR ...").
    // "ERR no simulator" when the socket cannot be reached.
    std::string Request(const std::string& request);

    // The reader's number, or nullopt (the reply is kept in LastError).
    std::optional<std::uint32_t> Plug(const std::string& model);
    bool Unplug(std::uint32_t reader);
    // A reader that left plugged again with the module memory it kept: its new number.
    std::optional<std::uint32_t> Replug(std::uint32_t reader);
    // The module memory of a TRX-platform reader, one line per module, then "record ..." and "memory ...".
    std::optional<std::vector<std::string>> Modules(std::uint32_t reader);
    // kind "processor" (secret: the PIN, default "1234"), "memory" (secret: the code in hex) or
    // "signature" (secret: its options, "pin=... csa=... reset=... tries=... sigs=... keyflag=...
    // carddata=... account=yes|no display=free|pin", see SignatureCardOptions).
    bool InsertCard(std::uint32_t reader, const std::string& kind = "processor", const std::string& secret = "");
    // A slot of a reader with two (the box reader): slot 1 or 2.
    bool InsertCardInSlot(std::uint32_t reader, int slot, const std::string& kind = "processor");
    bool RemoveCardFromSlot(std::uint32_t reader, int slot);
    // The card's state, "name value" per line (SimCard::State); nullopt without a card.
    std::optional<std::vector<std::string>> CardState(std::uint32_t reader);
    // Ends the reader's running dialogue (a PIN entry) as timed out, without waiting for its time.
    bool TimeOutDialogue(std::uint32_t reader);
    // Whether the reader runs a dialogue (a PIN entry waiting for its keys, say).
    bool DialogueRuns(std::uint32_t reader);
    bool RemoveCard(std::uint32_t reader);
    // Keys: digits, 'o' OK, 'c' cancel, 'x' clear.
    bool PressKeys(std::uint32_t reader, const std::string& keys);
    // The digits, then OK.
    bool TypePin(std::uint32_t reader, const std::string& pin);
    std::optional<std::array<std::string, 2>> Display(std::uint32_t reader);
    // The reader's display and option values as the host last set them: "contrast", "backlight" (the
    // raw values of the interface parameters), "buzzer" and "display-timeout" (seconds), one
    // "name value" per line; nullopt for no such reader.
    std::optional<std::map<std::string, int>> Settings(std::uint32_t reader);
    bool ScriptFault(std::uint32_t reader, const std::string& fault);
    // A parallel-port reader's switches: part "reader" or "printer".
    bool SetPower(std::uint32_t reader, const std::string& part, bool on);
    std::vector<std::string> Log(std::uint32_t reader, std::size_t lines = 200);
    // One line per plugged reader: "<n> <model> port <p> serial <s> card yes|no open|closed".
    std::vector<std::string> List();

    const std::string& LastError() const { return lastError_; }
    // Whether EnsureRunning failed because this user may not use the root's simulator (only the
    // root's owner and its privileged users may).
    bool Refused() const { return refused_; }

private:
    bool Ok(const std::string& reply);
    std::vector<std::string> Lines(const std::string& reply);

    std::filesystem::path root_;
    std::string lastError_;
    bool refused_ = false;
};

}  // namespace sim::control
