/*
 * Turns host blocks into whole commands and unit answers into blocks queued in out_. Receive
 * checks a block, then sorts it into S-, R- or I-block; I-blocks gather in rxCommand_ until one
 * without the chaining bit hands the command to command_. An answer comes back at once or later
 * through Answer, and SendNextChunk cuts it up, one block per host acknowledgement. Emit is where
 * blocks get their check byte, scripted faults and due time. There is no clock here: callers pass
 * nowMs and must call Poll for waiting-time extensions.
 */
#include "simulator/core/block_protocol_reader.h"

#include <algorithm>

namespace sim {

// The faults are held by reference and must outlive the reader; their counters are used up here as
// blocks come and go.
BlockProtocolReader::BlockProtocolReader(CommandFn command, std::function<void()> abortCommand, Logger log,
                                         ReaderFaults& faults, bool cardEventsApart)
    : command_(std::move(command)),
      abortCommand_(std::move(abortCommand)),
      log_(std::move(log)),
      faults_(faults),
      cardEventsApart_(cardEventsApart) {}

void BlockProtocolReader::Reset() {
    Restart();
    synced_ = false;
    resyncAsked_ = false;
    out_.clear();
}

// Leaves out_ alone, so blocks already queued still go out; only Reset drops them. With
// commandRunning_ cleared, a late answer to the aborted command is dropped in Answer.
void BlockProtocolReader::Restart() {
    crossing_ = false;
    expectHostNs_ = 0;
    myNs_ = 0;
    rxCommand_.clear();
    txAnswer_.clear();
    awaitingAck_ = false;
    lastIBlock_.clear();
    lastBlock_.clear();
    if (commandRunning_) abortCommand_();
    commandRunning_ = false;
}

// Unlike Restart, the crossing case neither aborts the command nor clears commandRunning_, as
// Answer would then drop its result.
void BlockProtocolReader::RestartAsAsked() {
    if (!crossing_) {
        Restart();
        return;
    }
    // The command that crossed the request runs on and is answered once, with this side's numbers
    // started again; the host's next block carries N(S) 1.
    crossing_ = false;
    expectHostNs_ = 1;
    myNs_ = 0;
    rxCommand_.clear();
    awaitingAck_ = false;
    lastIBlock_.clear();
    lastBlock_.clear();
}

// The block is remembered before any fault touches it, so a repeat brings the intact bytes even
// after a drop or corruption. Corruption comes before the check byte is computed and therefore
// passes the check; the wrong-check fault inverts the byte afterwards and can hit any kind of
// block, not just answers.
void BlockProtocolReader::Emit(Bytes block, bool answer, std::uint64_t nowMs, std::uint64_t delayMs) {
    if (block[0] != nad::kReaderEvent) lastBlock_ = block;  // what a repeated host block gets again
    if (answer && faults_.dropAnswers > 0) {
        --faults_.dropAnswers;
        log_("fault: answer block " + HexText(block) + " dropped");
        return;
    }
    if (answer && faults_.corruptAnswers > 0 && block.size() > 3) {
        --faults_.corruptAnswers;
        block[3] ^= 0x5A;
        log_("fault: answer block corrupted");
    }
    std::uint8_t check = XorCheck(block);
    if (faults_.wrongCheckBytes > 0) {
        --faults_.wrongCheckBytes;
        check ^= 0xFF;
        log_("fault: wrong check byte");
    }
    block.push_back(check);
    std::uint64_t due = nowMs + delayMs + (answer ? faults_.answerDelayMs : 0);
    log_("reader> " + HexText(block));
    out_.push_back({ReaderOutput::Kind::kBlock, std::move(block), due});
}

void BlockProtocolReader::SendRBlock(std::uint8_t nadByte, std::uint8_t pcbByte, std::uint64_t nowMs) {
    Emit({nadByte, pcbByte, 0x00}, false, nowMs);
}

void BlockProtocolReader::SendS(std::uint8_t pcbByte, std::uint64_t nowMs, Bytes inf, std::uint64_t delayMs) {
    Bytes block{nad::kReaderEvent, pcbByte, static_cast<std::uint8_t>(inf.size())};
    block.insert(block.end(), inf.begin(), inf.end());
    Emit(std::move(block), false, nowMs, delayMs);
}

// An I-block has bit 7 of its PCB clear and counts as an answer again, so answer faults and the
// answer delay apply to repeats too. Emit takes its own copy, which lets callers pass lastBlock_
// although Emit assigns to it.
void BlockProtocolReader::Repeat(const Bytes& block, std::uint64_t nowMs) {
    if (block.empty()) {
        log_("nothing to repeat");
        return;
    }
    log_("repeating the last block");
    Emit(block, block.size() > 1 && (block[1] & 0x80) == 0, nowMs);
}

void BlockProtocolReader::Receive(std::span<const std::uint8_t> block, std::uint64_t nowMs) {
    if (faults_.silentUntilMs && nowMs < *faults_.silentUntilMs) {
        log_("silent: host block ignored");
        return;
    }
    faults_.silentUntilMs.reset();
    log_("host> " + HexText(block));
    if (faults_.lostHostBlocks > 0) {
        --faults_.lostHostBlocks;
        log_("fault: host block lost");
        return;
    }
    // The smallest block is four bytes: NAD, PCB, LEN 0 and check byte. A shorter one is treated
    // as a check byte error.
    bool checkOk = block.size() >= 4 && XorCheck(block.first(block.size() - 1)) == block.back();
    if (checkOk && faults_.damagedHostBlocks > 0) {
        --faults_.damagedHostBlocks;
        checkOk = false;
        log_("fault: host block taken as damaged");
    }
    bool lengthOk = block.size() >= 4 && block[2] == block.size() - 4;
    if (!checkOk || !lengthOk) {
        if (!synced_) return;
        std::uint8_t kind = !checkOk ? pcb::kRetransmitCheck : pcb::kRetransmitOther;
        log_(!checkOk ? "check byte error: retransmission requested" : "malformed block: retransmission requested");
        // Bit 4 names the block still wanted: with expectHostNs_ 1 a check byte error gives 91.
        SendRBlock(nad::AnswerOf(unit::kTerminal), static_cast<std::uint8_t>(kind | expectHostNs_ << 4), nowMs);
        return;
    }
    std::uint8_t nadByte = block[0], pcbByte = block[1];
    std::span<const std::uint8_t> inf = block.subspan(3, block[2]);

    // S-blocks are handled before the synced_ test, because a resynchronisation request has to get
    // through while the reader is silent.
    if (nadByte == nad::kHostSBlock) {
        switch (pcbByte) {
        case pcb::kResyncRequest:
            Restart();
            synced_ = true;
            resyncAsked_ = false;
            log_("resynchronised");
            SendS(pcb::kResyncResponse, nowMs, {}, faults_.resyncDelayMs);
            return;
        case pcb::kResyncResponse:
            if (resyncAsked_) {
                RestartAsAsked();
                resyncAsked_ = false;
                log_("resynchronised on the reader's request");
            }
            return;
        case pcb::kClose:
            log_("close notice: silent until the next resynchronisation");
            Restart();
            synced_ = false;
            return;
        case pcb::kWtxResponse: log_("waiting-time extension granted"); return;
        case pcb::kKeyAck: log_("key event acknowledged"); return;
        case pcb::kCardEventAck: log_("card event acknowledged"); return;
        default:
            log_("unknown S-block ignored");
            return;
        }
    }
    if (!synced_) {
        log_("not synchronised: ignored");
        return;
    }
    // The host's R-blocks share the terminal's address; the PCB tells them from I-blocks.
    if (nadByte == nad::kHostRBlock && (pcbByte & 0xC0) == 0x80) {
        if ((pcbByte & 0xDF) == pcb::kAck0) {
            // The host acknowledges a chained answer block; bit 5 names the block it got.
            std::uint8_t acked = (pcbByte >> 5) & 1;
            // Only an acknowledgement of the very block sent last moves the chain on. After PCB
            // 60, which is N(S) 1, A0 brings the next block and 80 brings 60 again.
            if (awaitingAck_ && lastIBlock_.size() > 1 && ((lastIBlock_[1] >> 6) & 1) == acked) {
                SendNextChunk(nowMs);
            } else {
                Repeat(lastIBlock_, nowMs);
            }
            return;
        }
        if ((pcbByte & 0xEC) == 0x80) {  // 81, 82, 91, 92
            // The number in bit 4 is not compared. Without an I-block since the restart, the last
            // block outside the reader's events is repeated, such as the acknowledgement of a
            // chained command block.
            Repeat(lastIBlock_.empty() ? lastBlock_ : lastIBlock_, nowMs);
            return;
        }
        log_("unknown R-block ignored");
        return;
    }
    // An I-block may set only bit 6 (sequence number) and bit 5 (more to come).
    if ((pcbByte & 0x9F) != 0) {
        SendRBlock(nad::AnswerOf(unit::kTerminal), static_cast<std::uint8_t>(pcb::kRetransmitOther | expectHostNs_ << 4),
                   nowMs);
        return;
    }
    std::uint8_t ns = (pcbByte >> 6) & 1;
    bool more = (pcbByte & pcb::kMore) != 0;
    std::uint8_t dad = nadByte >> 4;
    // Has to come before the sequence test: a host repeating the running command would otherwise
    // get lastBlock_, which belongs to an earlier exchange.
    if (commandRunning_ && rxCommand_.empty()) {
        log_("busy: a command runs, block ignored");
        return;
    }
    if (ns != expectHostNs_) {
        // The host sent its last block again: our answer to it went missing.
        Repeat(lastBlock_, nowMs);
        return;
    }
    // Flipped before the acknowledgement is built, so that names the next block wanted: N(S) 0 is
    // answered with A0. The host's own acknowledgements name the block received instead.
    expectHostNs_ ^= 1;
    // The command goes to the unit its first bytes were addressed to; NADs of later blocks in the
    // chain only steer the acknowledgements.
    if (rxCommand_.empty()) rxNad_ = nadByte;
    rxCommand_.insert(rxCommand_.end(), inf.begin(), inf.end());
    if (more) {
        SendRBlock(nad::AnswerOf(dad), static_cast<std::uint8_t>(pcb::kAck0 | expectHostNs_ << 5), nowMs);
        return;
    }
    Bytes command;
    // Leaves rxCommand_ empty for the next command and for the busy test above.
    command.swap(rxCommand_);
    commandRunning_ = true;
    if (resyncAsked_) crossing_ = true;
    nextWtxMs_ = nowMs + kWtxIntervalMs;
    // No value means the command runs on; commandRunning_ then stays set until Answer or a
    // restart.
    auto answer = command_(static_cast<std::uint8_t>(rxNad_ >> 4), command);
    if (answer) Answer(*answer, nowMs);
}

void BlockProtocolReader::Answer(const UnitAnswer& answer, std::uint64_t nowMs) {
    if (!commandRunning_) {
        log_("answer without a command dropped");
        return;
    }
    commandRunning_ = false;
    for (; faults_.wtxBeforeAnswer > 0; --faults_.wtxBeforeAnswer) SendS(pcb::kWtxRequest, nowMs, {0x01});
    txNad_ = nad::AnswerOf(answer.unit);
    txAnswer_ = answer.bytes;
    SendNextChunk(nowMs);
}

// Cuts at most 254 bytes off txAnswer_. With myNs_ at 0, 600 bytes go as 254, 254 and 92 under PCB
// 20, 60 and 00; exactly 254 fit in one block without the chaining bit. An empty answer still
// sends one block with LEN 0.
void BlockProtocolReader::SendNextChunk(std::uint64_t nowMs) {
    std::size_t n = std::min(txAnswer_.size(), kMaxInf);
    bool more = txAnswer_.size() > n;
    Bytes block{txNad_, static_cast<std::uint8_t>(myNs_ << 6 | (more ? pcb::kMore : 0)), static_cast<std::uint8_t>(n)};
    block.insert(block.end(), txAnswer_.begin(), txAnswer_.begin() + static_cast<std::ptrdiff_t>(n));
    txAnswer_.erase(txAnswer_.begin(), txAnswer_.begin() + static_cast<std::ptrdiff_t>(n));
    myNs_ ^= 1;
    awaitingAck_ = more;
    lastIBlock_ = block;
    Emit(std::move(block), true, nowMs);
}

void BlockProtocolReader::KeyEvent(bool digit, std::uint64_t nowMs) {
    // Events before synchronisation are lost, not kept for later.
    if (!synced_) return;
    SendS(digit ? pcb::kNumKey : pcb::kFuncKey, nowMs);
}

void BlockProtocolReader::CardEvent(bool inserted, std::uint64_t nowMs) {
    if (cardEventsApart_) {
        // No acknowledgement can come back on the event path, so none is asked for.
        std::uint8_t p = inserted ? pcb::kCardIn : pcb::kCardOut;
        log_("card event " + HexText(Bytes{nad::kReaderEvent, p}));
        // Bypasses Emit: the event is just NAD and PCB, without LEN or check byte, and goes out
        // even when not synchronised.
        out_.push_back({ReaderOutput::Kind::kCardEvent, {nad::kReaderEvent, p}, nowMs});
        return;
    }
    if (!synced_) return;
    SendS(inserted ? pcb::kCardInAck : pcb::kCardOutAck, nowMs);
}

void BlockProtocolReader::Poll(std::uint64_t nowMs) {
    if (faults_.resyncNow) {
        faults_.resyncNow = false;
        if (synced_) {
            log_("fault: the reader asks for a resynchronisation");
            resyncAsked_ = true;
            // Noted as the request goes out, so that RestartAsAsked lets a command already running
            // finish.
            crossing_ = commandRunning_;
            SendS(pcb::kResyncRequest, nowMs);
        }
    }
    if (commandRunning_ && synced_ && nowMs >= nextWtxMs_) {
        SendS(pcb::kWtxRequest, nowMs, {0x01});
        // Counted from now, not from the missed time: an extension due at 2000 but polled at 7000
        // is sent once, and the next is due at 9000.
        nextWtxMs_ = nowMs + kWtxIntervalMs;
    }
}

std::optional<std::uint64_t> BlockProtocolReader::NextDueMs() const {
    std::optional<std::uint64_t> due;
    if (commandRunning_ && synced_) due = nextWtxMs_;
    // Only the front entry counts, even if one behind it is due sooner.
    if (!out_.empty() && (!due || out_.front().dueMs < *due)) due = out_.front().dueMs;
    return due;
}

}  // namespace sim
