// One pcscd slot of the bridge: the suite reader it is bound to, reached through libwinscard, with
// the card connection pcscd's power, protocol, transmit and control calls act on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pcscbridge/device_name.h"

namespace pcscbridge {

// What a slot call came to; the handler's entries turn it into pcscd's response codes.
enum class Outcome { kOk, kNoCard, kFailed, kProtocol, kBufferTooSmall };

// pcscd calls a slot from its thread for the reader and from its polling thread at once: card
// calls are serialised by one lock, presence and the status wait each have their own context and
// never wait for a card call. Every call is bounded by libwinscard's own bounds; a reader that
// goes fails the calls on its card and is found again by name (or position) on the next one.
class BridgeSlot {
public:
    explicit BridgeSlot(DeviceName name);
    ~BridgeSlot();  // leaves the card as it is and ends the slot's contexts
    BridgeSlot(const BridgeSlot&) = delete;
    BridgeSlot& operator=(const BridgeSlot&) = delete;

    // A snapshot: whether the bound reader is there and holds a card.
    bool CardPresent();
    // Returns when the bound reader's state changed, after `bound`, or when a stop request came;
    // while no reader is bound it looks again at most every half second.
    void WaitForChange(std::chrono::milliseconds bound);
    // Ends the wait under way (or, when none is, the next one) once, and returns when that wait has
    // ended (within a bound); later waits wait as before.
    void StopWaiting();

    // Power up connects shared with T=0 or T=1, reset reconnects resetting the card, power down
    // disconnects unpowering it; the answer to reset comes from the connection's status.
    Outcome PowerUp(std::vector<std::uint8_t>* atr);
    Outcome Reset(std::vector<std::uint8_t>* atr);
    Outcome PowerDown();
    // `protocol`: 1 for T=0, 2 for T=1 (the resource manager's protocol bits).
    Outcome SetProtocol(std::uint32_t protocol);
    std::uint32_t Protocol();
    Outcome Transmit(const std::uint8_t* command, std::size_t length, std::uint8_t* answer, std::size_t* answerLength);
    // `code` in either family's form; on the card's connection, else on a direct one made for the call.
    Outcome Control(std::uint32_t code, const std::uint8_t* in, std::size_t length, std::uint8_t* out,
                    std::size_t outSize, std::size_t* got);
    // A reader or card attribute, at most `*length` bytes (and never more than 264).
    Outcome GetAttribute(std::uint32_t attribute, std::uint8_t* value, std::size_t* length);
    std::vector<std::uint8_t> Atr();

private:
    struct Context;
    std::string BoundReader(Context& context);
    Outcome OnReader(const std::function<long(std::uintptr_t)>& call, bool directOnly = false);
    Outcome OnReaderLocked(const std::function<long(std::uintptr_t)>& call);
    void AfterFailure(long rc);
    Outcome ReadAtr(std::vector<std::uint8_t>* atr);

    const DeviceName name_;
    std::mutex cardMutex_;  // the card calls and what they keep below
    Context* cards_;
    std::uintptr_t card_ = 0;
    std::uint32_t protocol_ = 0;
    std::vector<std::uint8_t> atr_;

    std::mutex presenceMutex_;
    Context* presence_;

    std::mutex waitMutex_;  // guards what follows, and the wait context's handle for StopWaiting
    std::condition_variable stopped_;
    bool stopRequested_ = false;  // a stop request no wait has taken yet
    bool inStatusWait_ = false;   // the wait is in the resource manager's status wait
    Context* waits_;
    std::uint32_t seen_ = 0;  // the state the last wait returned, its reader's name in seenReader_
    std::string seenReader_;
};

}  // namespace pcscbridge
