/*
 * Carries bytes between a simulated reader and a host's USB transfers. OUT pieces are gathered
 * into a frame and its block handed to the reader; the reader's output comes back through the
 * listener to Pump, which queues it per pipe and pairs it with waiting IN transfers. The queues,
 * waiting transfers and unplug state are shared under mutex_, so completions are collected under
 * the lock and run after it is released. An optional clock thread polls the reader, pumps, and
 * delivers the unplug notice. Once gone, the device does not come back.
 */
#include "simulator/usb/sim_usb_device.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/base/clock.h"
#include "simulator/usb/usb_descriptors.h"

namespace sim::usb {

namespace {

constexpr std::size_t kInterruptMessage = 64;
// The sum is 262 and limits the length given in a bulk-out frame's head; the 3 head bytes are not
// counted, so a gathered frame may reach 265 bytes.
constexpr std::size_t kLargestFrame = 3 + 3 + 255 + 1;

std::string SerialText(std::uint32_t serial) {
    char text[16];
    // Pads to eight digits, so 4711 gives 00004711; the largest 32-bit value has ten digits and
    // still fits the buffer.
    std::snprintf(text, sizeof text, "%08u", serial);
    return text;
}

}  // namespace

SimUsbDevice::SimUsbDevice(const ReaderModel& model, std::uint32_t serial)
    : reader_(model, true), serial_(SerialText(serial)) {
    // Pump takes mutex_, so reader calls that can produce output, such as ReceiveBlock and Poll,
    // are made without holding it.
    reader_.SetOutputListener([this] { Pump(); });
}

SimUsbDevice::~SimUsbDevice() {
    // The listener goes first so that reader output no longer calls into an object being torn
    // down. The clock thread is then stopped and joined while the members it uses still exist.
    reader_.SetOutputListener(nullptr);
    if (clock_.joinable()) {
        clock_.request_stop();
        wake_.notify_all();
        clock_.join();
    }
}

Bytes SimUsbDevice::DeviceDescriptor() const { return usb::DeviceDescriptor(reader_.Model()); }
Bytes SimUsbDevice::ConfigurationDescriptor() const { return usb::ConfigurationDescriptor(); }
std::optional<Bytes> SimUsbDevice::StringDescriptor(std::uint8_t index) const {
    return usb::StringDescriptor(reader_.Model(), serial_, index);
}

TransferResult SimUsbDevice::Control(const SetupPacket& setup, std::span<const std::uint8_t> outData) {
    auto in = [&setup](Bytes data) {
        // A device may answer with less than the host asked for but not with more: the two status
        // bytes asked for with length 1 come back as one byte.
        if (data.size() > setup.length) data.resize(setup.length);
        std::size_t n = data.size();
        return TransferResult{TransferStatus::kOk, std::move(data), n};
    };
    const TransferResult stall{TransferStatus::kStalled, {}, 0};
    {
        std::lock_guard lock(mutex_);
        if (gone_) return {TransferStatus::kNoDevice, {}, 0};
    }
    // Bits 5 and 6 hold the request type, zero being a standard request; the low five bits hold
    // the recipient, where 2 is an endpoint.
    std::uint8_t type = setup.requestType & 0x60;
    std::uint8_t recipient = setup.requestType & 0x1F;
    if (type != 0) {
        // Class and vendor requests to the interface: taken without a data stage and logged.
        reader_.Note("class request " + HexText(Bytes{setup.requestType, setup.request,
                                                        static_cast<std::uint8_t>(setup.value),
                                                        static_cast<std::uint8_t>(setup.value >> 8)}) +
                     (outData.empty() ? "" : " with data"));
        return {TransferStatus::kOk, {}, outData.size()};
    }
    auto pipeOf = [](std::uint16_t endpoint) {
        switch (endpoint & 0xFF) {
        case kInterruptIn: return kPipeInterrupt;
        case kBulkIn: return kPipeBulkIn;
        case kBulkOut: return kPipeBulkOut;
        default: return -1;
        }
    };
    switch (setup.request) {
    case 0x06: {  // GET_DESCRIPTOR
        std::uint8_t kind = static_cast<std::uint8_t>(setup.value >> 8);
        std::uint8_t index = static_cast<std::uint8_t>(setup.value & 0xFF);
        if (kind == 1) return in(DeviceDescriptor());
        if (kind == 2 && index == 0) return in(ConfigurationDescriptor());
        if (kind == 3) {
            if (auto s = StringDescriptor(index)) return in(*s);
        }
        return stall;
    }
    case 0x00:  // GET_STATUS
        return in(Bytes{0x00, 0x00});
    case 0x08:  // GET_CONFIGURATION
        return in(Bytes{static_cast<std::uint8_t>(configured_ ? 1 : 0)});
    case 0x09: {  // SET_CONFIGURATION
        // Only configuration 1 exists; 0 means unconfigured, and a higher value is stalled with
        // the state left as it was.
        if (setup.value > 1) return stall;
        std::lock_guard lock(mutex_);
        configured_ = setup.value == 1;
        return {};
    }
    case 0x01:    // CLEAR_FEATURE
    case 0x03: {  // SET_FEATURE
        int pipe = pipeOf(setup.index);
        // Value 0 is the endpoint halt feature, the only one handled. The pipe check also keeps -1
        // from being used as an index below.
        if (recipient != 0x02 || setup.value != 0 || pipe < 0) return stall;
        if (setup.request == 0x01) {
            // Called without the lock, since ClearHalt takes it itself and then pumps.
            ClearHalt(pipe);
        } else {
            std::lock_guard lock(mutex_);
            halted_[static_cast<std::size_t>(pipe)] = true;
        }
        return {};
    }
    default: return stall;
    }
}

// Drains the reader's output into the two IN queues; the caller holds mutex_. It runs whether or
// not a transfer is waiting, so output produced early stays queued until the host asks for it.
void SimUsbDevice::FillPipesLocked() {
    while (auto out = reader_.TakeOutput()) {
        Bytes message(kInterruptMessage, 0x00);
        if (out->kind == ReaderOutput::Kind::kCardEvent) {
            message[0] = 0;  // a card event: its NAD and PCB
            // A card event must carry at least two bytes, as both are read without a check.
            message[2] = out->bytes[0];
            message[3] = out->bytes[1];
            interruptQueue_.push_back(std::move(message));
            continue;
        }
        // An answer waits: its length announced first, then the frame on the bulk pipe.
        std::size_t length = out->bytes.size();
        message[0] = 1;
        // The length goes low byte first: an answer of 258 bytes is announced as 01 00 02 01, and
        // its bulk frame is 00 02 01 followed by the 258 bytes, 261 in total.
        message[2] = static_cast<std::uint8_t>(length & 0xFF);
        message[3] = static_cast<std::uint8_t>(length >> 8);
        interruptQueue_.push_back(std::move(message));
        Bytes frame{0x00, static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8)};
        frame.insert(frame.end(), out->bytes.begin(), out->bytes.end());
        bulkQueue_.push_back(std::move(frame));
    }
}

// Serves the pipe's waiting transfers in the order they were submitted and stops at the first one
// with no data for it. Completions are only moved into done, because running them here would call
// the host's code with mutex_ held.
void SimUsbDevice::CompleteInLocked(int pipe, Done& done) {
    auto& queue = pending_[static_cast<std::size_t>(pipe)];
    while (!queue.empty() && CompleteOneInLocked(pipe, queue.front(), done)) queue.pop_front();
}

bool SimUsbDevice::CompleteOneInLocked(int pipe, Pending& pending, Done& done) {
    Pending* slot = &pending;
    TransferResult result;
    if (pipe == kPipeInterrupt) {
        if (interruptQueue_.empty()) return false;
        result.data = std::move(interruptQueue_.front());
        interruptQueue_.pop_front();
        // The message has already left the queue, so what does not fit a shorter transfer is lost,
        // unlike a bulk frame, whose remainder is kept.
        if (result.data.size() > slot->length) result.data.resize(slot->length);
    } else {
        if (bulkQueue_.empty()) return false;
        // Packets of 64 bytes while they fit the length asked for; the frame's last packet is short
        // and ends the transfer.
        const Bytes& frame = bulkQueue_.front();
        std::size_t rest = frame.size() - bulkOffset_;
        std::size_t n = rest;
        // When the rest does not fit, the transfer takes whole packets only. A 261-byte frame read
        // with length 128 gives 128, 128 and 5 bytes; read with length 100 it gives 64, 64, 64 and
        // then the last 69, which fit. A length below one packet is filled as it stands.
        if (rest > slot->length) n = slot->length >= kMaxPacket ? slot->length - slot->length % kMaxPacket : slot->length;
        result.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(bulkOffset_),
                           frame.begin() + static_cast<std::ptrdiff_t>(bulkOffset_ + n));
        bulkOffset_ += n;
        // bulkOffset_ belongs to the front frame, so it returns to zero together with the pop. One
        // transfer does not run on into the next frame.
        if (bulkOffset_ == frame.size()) {
            bulkQueue_.pop_front();
            bulkOffset_ = 0;
        }
    }
    result.length = result.data.size();
    done.emplace_back(std::move(slot->completion), std::move(result));
    return true;
}

// Moves whatever can move: reader output into the queues, then queues into waiting transfers. It
// is called after each event that may allow progress, and does no harm when there is nothing to
// do. It must be called without mutex_.
void SimUsbDevice::Pump() {
    Done done;
    bool wake = false;
    bool restart = false;
    {
        std::lock_guard lock(mutex_);
        if (!gone_) {
            FillPipesLocked();
            CompleteInLocked(kPipeInterrupt, done);
            CompleteInLocked(kPipeBulkIn, done);
            // The loader took a new image: once its answer is out and the host has closed its session
            // (or after a while without that), the reader leaves the bus to restart.
            if (restartAtMs_ == 0 && bulkQueue_.empty() && interruptQueue_.empty() && reader_.RestartPending()) {
                // Zero means no restart is planned, so the deadline is set once and later pumps do
                // not push it back. The clock thread is woken to take the new deadline into its
                // wait.
                restartAtMs_ = platform::GetClock().SteadyMs() + kRestartDelayMs;
                wake = true;
            }
            // An ended session restarts the reader at once, even in the pump that set the
            // deadline; otherwise the deadline decides.
            restart = restartAtMs_ != 0 && (!reader_.Synchronised() || platform::GetClock().SteadyMs() >= restartAtMs_);
        }
        // The clock thread is woken only when something falls due before it would wake anyway: a
        // round it is running looks at the reader afresh, and most exchanges set no time at all.
        if (clockSleepsUntil_ != 0) {
            // A nonzero clockSleepsUntil_ means the clock thread is asleep. If it sleeps until
            // 5000, a due time of 4000 wakes it, while 6000 does not, as it will look again at
            // 5000 anyway.
            auto due = gone_ ? std::nullopt : reader_.NextDueMs();
            wake = wake || (due && *due < clockSleepsUntil_);
        }
        // Set under the lock that the sleeper's wait condition is checked under, so the wake
        // cannot slip in between its check and its sleep.
        if (wake) wakeFlag_ = true;
    }
    if (wake) wake_.notify_all();
    // Run before the restart below, so the host gets its last answer before the device goes.
    for (auto& [completion, result] : done) completion(std::move(result));
    if (restart) {
        reader_.Note("restarting with the new firmware");
        Unplug();
    }
}

// Queues an IN transfer and pumps at once, so the completion may run before this returns if data
// is already there. A refused transfer completes inside the call too. The tag is what Forget later
// finds it by.
void SimUsbDevice::SubmitIn(int pipe, std::size_t length, Completion completion, std::uint64_t tag) {
    TransferResult refused;
    {
        std::lock_guard lock(mutex_);
        // The pipe is checked first because it is used as an index two conditions later.
        if (pipe != kPipeInterrupt && pipe != kPipeBulkIn) refused.status = TransferStatus::kInvalid;
        else if (gone_) refused.status = TransferStatus::kNoDevice;
        else if (halted_[static_cast<std::size_t>(pipe)]) refused.status = TransferStatus::kStalled;
        else {
            pending_[static_cast<std::size_t>(pipe)].push_back(Pending{length, std::move(completion), tag});
            refused.status = TransferStatus::kOk;
        }
    }
    if (refused.status != TransferStatus::kOk) {
        completion(std::move(refused));
        return;
    }
    Pump();
}

// Takes one piece of a bulk-out frame: a zero byte, the block length low byte first, then the
// block. Pieces gather in outFrame_ across calls, so 00 05 00 and five more bytes may come in one
// transfer or several; the reader sees the block once all eight are there. Fewer than three bytes
// simply wait for the next piece.
void SimUsbDevice::SubmitOut(int pipe, std::span<const std::uint8_t> data, Completion completion) {
    TransferResult result{TransferStatus::kOk, {}, data.size()};
    std::optional<Bytes> block;
    bool unplugNow = false;
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        if (pipe != kPipeBulkOut) result.status = TransferStatus::kInvalid;
        else if (gone_) result.status = TransferStatus::kNoDevice;
        else if (halted_[kPipeBulkOut]) result.status = TransferStatus::kStalled;
        if (result.status == TransferStatus::kOk) {
            outFrame_.insert(outFrame_.end(), data.begin(), data.end());
            if (outFrame_.size() >= 3) {
                std::size_t length = outFrame_[1] | static_cast<std::size_t>(outFrame_[2]) << 8;
                // The length is tested before the block has arrived, so an oversized head is
                // dropped at once instead of collecting bytes for it.
                if (outFrame_[0] != 0x00 || length > kLargestFrame) {
                    outFrame_.clear();  // not a frame head: the piece is dropped
                    dropped = true;
                } else if (outFrame_.size() >= 3 + length) {
                    block = Bytes(outFrame_.begin() + 3, outFrame_.begin() + 3 + static_cast<std::ptrdiff_t>(length));
                    // Clears the whole buffer, so bytes that followed the block in the same piece
                    // are not kept for the next frame.
                    outFrame_.clear();
                    // An I-block (not the host's R- or S-block) is a command.
                    unplugNow = unplugOnCommand_ && block->size() > 1 && (*block)[0] != 0xE2 && ((*block)[1] & 0x80) == 0;
                    if (unplugNow) unplugOnCommand_ = false;
                }
            }
        } else {
            result.length = 0;
        }
    }
    if (dropped) reader_.Note("bulk-out piece without a frame head dropped");
    // The host is told its write is done before the reader sees the block, so the write finishes
    // ahead of the answer it may cause.
    completion(std::move(result));
    if (unplugNow) {
        // The command arrived; the reader goes before its answer does.
        reader_.Note("fault: unplugged in the middle of a command");
        Unplug();
    } else if (block) {
        reader_.ReceiveBlock(*block);
        bool deleted = false;
        {
            std::lock_guard lock(mutex_);
            // The delete count is compared with the one taken when the fault was scripted, so
            // deletions before that do not trigger it. Resetting the value makes the fault fire
            // once.
            if (unplugAfterDelete_) deleted = reader_.Modules().Deletes() != *unplugAfterDelete_;
            if (deleted) unplugAfterDelete_.reset();
        }
        if (deleted) {
            reader_.Note("fault: unplugged after the modules were deleted");
            Unplug();
        }
    }
}

// Empties the pipe's list of waiting transfers. With forget set their completions are dropped
// without being called; otherwise each ends as cancelled, outside the lock. Data already queued by
// the reader stays for the next transfer. The pipe must be a valid index.
void SimUsbDevice::Abort(int pipe, bool forget) {
    Done done;
    {
        std::lock_guard lock(mutex_);
        for (auto& p : pending_[static_cast<std::size_t>(pipe)])
            if (!forget) done.emplace_back(std::move(p.completion), TransferResult{TransferStatus::kCancelled, {}, 0});
        pending_[static_cast<std::size_t>(pipe)].clear();
    }
    for (auto& [completion, result] : done) completion(std::move(result));
}

// Takes back a waiting IN transfer without calling its completion. False means no such tag is
// waiting, for instance because the transfer has already been completed. Only the first match
// goes, so tags should be unique among waiting transfers.
bool SimUsbDevice::Forget(std::uint64_t tag) {
    std::lock_guard lock(mutex_);
    for (auto& queue : pending_) {
        auto it = std::find_if(queue.begin(), queue.end(), [tag](const Pending& p) { return p.tag == tag; });
        if (it != queue.end()) {
            queue.erase(it);
            return true;
        }
    }
    return false;
}

void SimUsbDevice::ClearHalt(int pipe) {
    {
        std::lock_guard lock(mutex_);
        halted_[static_cast<std::size_t>(pipe)] = false;
    }
    // Output may have queued up while the pipe was halted, so transfers still waiting get another
    // chance at it.
    Pump();
}

// Arms one of the faults handled here, or hands the text to the reader. An unknown pipe name after
// "stall " returns false without asking the reader.
bool SimUsbDevice::ScriptFault(const std::string& fault) {
    if (fault.rfind("stall ", 0) == 0) {
        std::string which = fault.substr(6);
        int pipe = which == "int" ? kPipeInterrupt : which == "in" ? kPipeBulkIn : which == "out" ? kPipeBulkOut : -1;
        if (pipe < 0) return false;
        Done done;
        {
            std::lock_guard lock(mutex_);
            // The halt also ends transfers already waiting, not just later ones, and lasts until
            // ClearHalt.
            halted_[static_cast<std::size_t>(pipe)] = true;
            for (auto& p : pending_[static_cast<std::size_t>(pipe)])
                done.emplace_back(std::move(p.completion), TransferResult{TransferStatus::kStalled, {}, 0});
            pending_[static_cast<std::size_t>(pipe)].clear();
        }
        reader_.Note("fault: pipe " + which + " stalled");
        for (auto& [completion, result] : done) completion(std::move(result));
        return true;
    }
    if (fault == "unplug-after-delete") {
        const std::uint32_t deletes = reader_.Modules().Deletes();
        std::lock_guard lock(mutex_);
        unplugAfterDelete_ = deletes;
        return true;
    }
    if (fault == "unplug-during-command") {
        std::lock_guard lock(mutex_);
        unplugOnCommand_ = true;
        return true;
    }
    return reader_.ScriptFault(fault);
}

// Takes the device away for good: waiting transfers end with no-device, queued output is
// discarded, and then the handler is told. A repeated or concurrent call returns at gone_, so the
// handler is told at most once.
void SimUsbDevice::Unplug() {
    Done done;
    {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        gone_ = true;
        for (auto& queue : pending_) {
            for (auto& p : queue)
                done.emplace_back(std::move(p.completion), TransferResult{TransferStatus::kNoDevice, {}, 0});
            queue.clear();
        }
        interruptQueue_.clear();
        bulkQueue_.clear();
    }
    // Done without the lock, since output from the reader would re-enter Pump; with gone_ already
    // set, that pump moves nothing.
    reader_.PowerCycle();
    for (auto& [completion, result] : done) completion(std::move(result));
    // The handler takes the device off the bus, which the stack may not allow from inside one of
    // the device's own transfers: with a clock thread running, that thread tells it. The handler is
    // the one set now (one taken back meanwhile is not told).
    std::function<void()> handler;
    bool byClock = clock_.joinable();
    {
        std::lock_guard lock(mutex_);
        if (!unplugHandler_) return;
        if (byClock) {
            tellUnplug_ = unplugHandler_;
            wakeFlag_ = true;
        } else {
            handler = unplugHandler_;
            // Set in the same locked section that reads the handler, so SetUnplugHandler cannot
            // replace it unnoticed between here and the call.
            telling_ = true;
            tellingThread_ = std::this_thread::get_id();
        }
    }
    if (byClock) wake_.notify_all();
    else TellUnplug(handler);
}

// Runs the handler without the lock, so it may call back into the device. The caller must have set
// telling_ and tellingThread_ under the lock beforehand.
void SimUsbDevice::TellUnplug(std::function<void()>& handler) {
    handler();
    handler = nullptr;  // what it holds goes before its owner is told it may go
    {
        std::lock_guard lock(mutex_);
        telling_ = false;
    }
    told_.notify_all();
}

bool SimUsbDevice::Unplugged() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

// Replaces the handler and withdraws a notice not yet delivered. When it returns, the old handler
// is no longer running, so its owner may go away, except when the handler itself makes this call.
void SimUsbDevice::SetUnplugHandler(std::function<void()> handler) {
    // Declared outside the locked block so that whatever the old handlers hold is destroyed after
    // mutex_ is released.
    std::function<void()> old, pending;
    {
        std::unique_lock lock(mutex_);
        old = std::exchange(unplugHandler_, std::move(handler));
        pending = std::move(tellUnplug_);
        tellUnplug_ = nullptr;
        // Waiting for its own thread would never end, so a call from inside the handler passes
        // straight through.
        told_.wait(lock, [this] { return !telling_ || tellingThread_ == std::this_thread::get_id(); });
    }
}

// Timed work depends on this thread: Poll is called from its loop, and a restart deadline with no
// other traffic is noticed by its pumps.
void SimUsbDevice::StartClock() {
    clock_ = std::jthread([this](std::stop_token stop) { RunClock(stop); });
}

// Each round delivers a pending unplug notice, polls the reader, pumps, and then sleeps until the
// next due time or a wake.
void SimUsbDevice::RunClock(std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "kvsim-clock");
    while (!stop.stop_requested()) {
        std::function<void()> tell;
        {
            std::lock_guard lock(mutex_);
            // Taking the notice and marking it as being told happen under one lock, so
            // SetUnplugHandler finds it either still pending or in progress.
            tell.swap(tellUnplug_);
            if (tell) {
                telling_ = true;
                tellingThread_ = std::this_thread::get_id();
            }
        }
        if (tell) TellUnplug(tell);
        reader_.Poll();
        Pump();
        std::unique_lock lock(mutex_);
        // A wake raised earlier in this round can be cleared, because the due time is worked out
        // afresh below under the same lock.
        wakeFlag_ = false;
        // Gone from the bus, the device's reader has nobody to answer: it waits for the end. An
        // unplug told after this round took its message is still pending: no wait then.
        auto due = gone_ ? std::nullopt : reader_.NextDueMs();
        // The earlier time wins: a reader due at 9000 and a restart at 8200 give 8200.
        if (!gone_ && restartAtMs_ != 0 && (!due || restartAtMs_ < *due)) due = restartAtMs_;
        auto woken = [this] { return wakeFlag_ || tellUnplug_ != nullptr; };
        if (due) {
            std::uint64_t now = platform::GetClock().SteadyMs();
            // The comparison avoids unsigned wraparound: due 1000 at time 1005 gives 0, and the
            // loop goes round again without sleeping.
            auto wait = std::chrono::milliseconds(*due > now ? *due - now : 0);
            if (wait.count() > 0) {
                clockSleepsUntil_ = *due;
                wake_.wait_for(lock, stop, wait, woken);
            }
        } else {
            // With no limit on the sleep, kNever lets Pump treat a new due time as earlier and
            // wake the thread.
            clockSleepsUntil_ = kNever;
            wake_.wait(lock, stop, woken);
        }
        // Back to zero while awake, so pumps during a round do not signal a thread that will
        // recompute its wait anyway.
        clockSleepsUntil_ = 0;
    }
}

}  // namespace sim::usb
