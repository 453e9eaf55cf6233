// The reader's side of the block protocol: checks and answers the host's blocks (NAD, PCB, LEN,
// INF, XOR check byte), keeps the send sequence numbers of both sides, chains long commands and
// answers in both directions with acknowledgements, repeats blocks on request, and sends the
// reader's S-blocks (resynchronisation, waiting-time extension, key and card events). Silent until
// the host's first resynchronisation and again after its close notice. Not thread-safe: its owner
// (SimReader) serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "simulator/core/bytes.h"
#include "simulator/core/ct_terminal.h"
#include "simulator/core/reader_faults.h"

namespace sim {

// One thing the reader sends: a block, a card event for a transport that reports card events
// apart from blocks (the USB interrupt pipe), or a unit's answer on a line without blocks.
struct ReaderOutput {
    enum class Kind { kBlock, kCardEvent, kUnitAnswer };
    Kind kind = Kind::kBlock;
    // A whole block with its check byte; the event's NAD and PCB (a line without blocks: 1 card
    // in, 0 card out); the answering unit and the answer.
    Bytes bytes;
    std::uint64_t dueMs = 0;  // not sent before then
};

namespace nad {
inline constexpr std::uint8_t kHostRBlock = 0x12;
inline constexpr std::uint8_t kHostSBlock = 0xE2;
inline constexpr std::uint8_t kReaderEvent = 0x2E;
inline constexpr std::uint8_t AnswerOf(std::uint8_t unitAddress) { return static_cast<std::uint8_t>(0x20 | (unitAddress & 0x0F)); }
}  // namespace nad

namespace pcb {
inline constexpr std::uint8_t kMore = 0x20;
inline constexpr std::uint8_t kSeq = 0x40;
inline constexpr std::uint8_t kAck0 = 0x80;  // R-block: acknowledge; bit 5 a sequence number
inline constexpr std::uint8_t kResyncRequest = 0xC0;
inline constexpr std::uint8_t kResyncResponse = 0xE0;
inline constexpr std::uint8_t kClose = 0xC1;
inline constexpr std::uint8_t kWtxRequest = 0xC3;
inline constexpr std::uint8_t kWtxResponse = 0xE3;
inline constexpr std::uint8_t kNumKey = 0xC4;
inline constexpr std::uint8_t kFuncKey = 0xF4;
inline constexpr std::uint8_t kKeyAck = 0xE4;
inline constexpr std::uint8_t kCardInAck = 0xE5, kCardIn = 0xE6, kCardOutAck = 0xF5, kCardOut = 0xF6;
inline constexpr std::uint8_t kCardEventAck = 0xD5;
inline constexpr std::uint8_t kRetransmitCheck = 0x81;  // bit 4: the sequence number wanted
inline constexpr std::uint8_t kRetransmitOther = 0x82;
}  // namespace pcb

class BlockProtocolReader {
public:
    static constexpr std::size_t kMaxInf = 254;
    static constexpr std::uint32_t kWtxIntervalMs = 2000;

    using CommandFn = std::function<std::optional<UnitAnswer>(std::uint8_t dad, std::span<const std::uint8_t>)>;
    using Logger = std::function<void(const std::string&)>;

    BlockProtocolReader(CommandFn command, std::function<void()> abortCommand, Logger log, ReaderFaults& faults,
                        bool cardEventsApart);

    void Receive(std::span<const std::uint8_t> block, std::uint64_t nowMs);
    // The answer of a command that ran on (a dialogue that ended).
    void Answer(const UnitAnswer& answer, std::uint64_t nowMs);
    void KeyEvent(bool digit, std::uint64_t nowMs);
    void CardEvent(bool inserted, std::uint64_t nowMs);
    // Waiting-time extensions while a command runs; faults due now.
    void Poll(std::uint64_t nowMs);
    std::optional<std::uint64_t> NextDueMs() const;

    bool Synchronised() const { return synced_; }
    bool CommandRunning() const { return commandRunning_; }
    // The reader's own reset (unplug, power): silent again until a resynchronisation.
    void Reset();

    std::deque<ReaderOutput>& Outbox() { return out_; }
    const std::deque<ReaderOutput>& Outbox() const { return out_; }

private:
    void Emit(Bytes block, bool answer, std::uint64_t nowMs, std::uint64_t delayMs = 0);
    void SendRBlock(std::uint8_t nadByte, std::uint8_t pcbByte, std::uint64_t nowMs);
    void SendS(std::uint8_t pcbByte, std::uint64_t nowMs, Bytes inf = {}, std::uint64_t delayMs = 0);
    void SendNextChunk(std::uint64_t nowMs);
    void Restart();
    // Both sides start again after a resynchronisation this reader asked for.
    void RestartAsAsked();
    void Repeat(const Bytes& block, std::uint64_t nowMs);

    CommandFn command_;
    std::function<void()> abortCommand_;
    Logger log_;
    ReaderFaults& faults_;
    bool cardEventsApart_;
    std::deque<ReaderOutput> out_;

    bool synced_ = false;
    bool resyncAsked_ = false;
    // A command crossed the resynchronisation this reader asked for: it arrived after the request
    // went out, or ran on when it did. The host counts it as its first block after the
    // resynchronisation (N(S) 0) and still waits for its answer.
    bool crossing_ = false;
    std::uint8_t expectHostNs_ = 0;
    std::uint8_t myNs_ = 0;
    Bytes rxCommand_;
    std::uint8_t rxNad_ = 0;
    bool commandRunning_ = false;
    std::uint64_t nextWtxMs_ = 0;
    Bytes txAnswer_;          // the answer bytes not yet sent
    std::uint8_t txNad_ = 0;
    bool awaitingAck_ = false;
    Bytes lastIBlock_;        // without check byte
    Bytes lastBlock_;
};

}  // namespace sim
