// A simulated reader as a USB device: its descriptors and standard requests on the control pipe,
// and its three pipes: interrupt-IN (pipe 0) announces each answer block with its length and
// carries the card events, bulk-IN (pipe 1) carries each block as a frame (00, length low byte
// first, the block) in 64-byte packets, bulk-OUT (pipe 2) takes the host's frames in pieces of at
// most 64 bytes. Faults of the bus: a stalled pipe, an unplug in the middle of a command. The
// device owns its reader; the stack that serves the device's requests is the kernel layer's.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <thread>

#include "simulator/core/sim_reader.h"

namespace sim::usb {

enum class TransferStatus { kOk, kStalled, kCancelled, kNoDevice, kInvalid };

struct TransferResult {
    TransferStatus status = TransferStatus::kOk;
    Bytes data;  // IN: the bytes received; OUT: empty
    std::size_t length = 0;  // bytes moved
};

struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

class SimUsbDevice {
public:
    static constexpr int kPipeInterrupt = 0, kPipeBulkIn = 1, kPipeBulkOut = 2;
    using Completion = std::function<void(TransferResult)>;

    // serial: the number in the serial-number string ("%08u").
    SimUsbDevice(const ReaderModel& model, std::uint32_t serial);
    ~SimUsbDevice();
    SimUsbDevice(const SimUsbDevice&) = delete;
    SimUsbDevice& operator=(const SimUsbDevice&) = delete;

    SimReader& Reader() { return reader_; }
    const ReaderModel& Model() const { return reader_.Model(); }
    const std::string& Serial() const { return serial_; }

    Bytes DeviceDescriptor() const;
    Bytes ConfigurationDescriptor() const;
    std::optional<Bytes> StringDescriptor(std::uint8_t index) const;
    // A control request on pipe 0 (standard, class or vendor); IN data in the result.
    TransferResult Control(const SetupPacket& setup, std::span<const std::uint8_t> outData = {});

    // Transfers of a pipe complete in the order given; each completion runs once, on whichever
    // thread makes it complete, never under the device's lock.
    // tag: the host's name of the transfer, for Forget.
    void SubmitIn(int pipe, std::size_t length, Completion completion, std::uint64_t tag = 0);
    void SubmitOut(int pipe, std::span<const std::uint8_t> data, Completion completion);
    // The pipe's transfers are taken back: each completes with kCancelled, or, when forget is set
    // (the stack took them back itself), is dropped without a call.
    void Abort(int pipe, bool forget = false);
    // The host took back the waiting IN transfer of that tag: dropped without a call, so that what it
    // would have carried goes to the next one. False when no such transfer waits (answered already).
    bool Forget(std::uint64_t tag);
    void ClearHalt(int pipe);

    // Bus faults: "stall int|in|out", "unplug-during-command", "unplug-after-delete" (the reader
    // leaves once it has deleted its modules, before its answer goes out); any other text goes to
    // the reader.
    bool ScriptFault(const std::string& fault);
    // The device leaves the bus: every transfer ends with kNoDevice, the reader loses power; the
    // handler (the host plug-in) is told once.
    void Unplug();
    bool Unplugged() const;
    // Once this returns, the handler set before is neither running (unless on this very thread) nor
    // called later: its owner may go.
    void SetUnplugHandler(std::function<void()> handler);

    // Moves what the reader has sent into the pipes and completes transfers that can complete.
    void Pump();
    // Runs the reader's clock on a thread of the device (time-outs, waiting-time extensions,
    // delayed answers) until the device is destroyed. Tests on a fake clock call Pump and the
    // reader's Poll themselves instead.
    void StartClock();

private:
    struct Pending {
        std::size_t length = 0;
        Completion completion;
        std::uint64_t tag = 0;
    };
    using Done = std::vector<std::pair<Completion, TransferResult>>;

    void FillPipesLocked();
    void CompleteInLocked(int pipe, Done& done);
    bool CompleteOneInLocked(int pipe, Pending& pending, Done& done);
    void RunClock(std::stop_token stop);
    void TellUnplug(std::function<void()>& handler);

    SimReader reader_;
    std::string serial_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    bool wakeFlag_ = false;
    // While the clock thread sleeps: the time it wakes by itself (kNever: only when woken); zero
    // while it runs a round.
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};
    std::uint64_t clockSleepsUntil_ = 0;
    bool gone_ = false;
    bool configured_ = false;
    bool unplugOnCommand_ = false;
    // When the reader leaves the bus to restart after a firmware update (0: not due): once the host
    // closed its session after the last answer, at the latest this long after that answer went out.
    static constexpr std::uint64_t kRestartDelayMs = 2000;
    std::uint64_t restartAtMs_ = 0;
    // "unplug-after-delete": the module memory's delete count when the fault was set.
    std::optional<std::uint32_t> unplugAfterDelete_;
    std::array<bool, 3> halted_{};
    std::array<std::deque<Pending>, 3> pending_;
    std::deque<Bytes> interruptQueue_;  // 64-byte messages
    std::deque<Bytes> bulkQueue_;       // frames; a transfer never spans two frames
    std::size_t bulkOffset_ = 0;        // bytes of the front frame already sent
    Bytes outFrame_;                    // the host frame being put together
    std::function<void()> unplugHandler_;
    std::function<void()> tellUnplug_;  // for the clock thread to call
    bool telling_ = false;              // an unplug handler runs, on tellingThread_
    std::thread::id tellingThread_;
    std::condition_variable told_;
    std::jthread clock_;
};

}  // namespace sim::usb
