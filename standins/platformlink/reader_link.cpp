/*
 * Runs block exchanges with a card reader over either a serial port or the USB driver's raw
 * channel, hiding the difference behind one line interface of byte reads and writes. Both lines
 * deliver the same framing: 0x00, a two-byte little-endian length, then a block closed by an XOR
 * check byte. A background thread reads the line, cuts out whole blocks, answers the reader's own
 * requests and passes card and key events to the callbacks; other blocks go on a queue that the
 * exchanging caller empties. The link must be opened first, since opening starts that thread and
 * resets the block sequence.
 */
#include "standins/platformlink/reader_link.h"

#include <chrono>
#include <cctype>
#include <cstring>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/objects/synch.h"
#include "platform/serial/serial_port.h"
#include "rdrwire/raw_channel.h"

namespace standin {

namespace {

constexpr std::uint8_t kEventNad = 0x2E;
constexpr std::uint8_t kHostSNad = 0xE2;
constexpr std::size_t kMaxInf = 254;
constexpr std::uint32_t kResyncMs = 2000;

// Steady rather than wall-clock time, so setting the system clock cannot stretch or cut short an
// answer deadline.
std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

constexpr DWORD kIoBoundMs = 5000;

class SerialLine : public ReaderLine {
public:
    LONG Open(const std::string& name) {
        const LONG opened = serial_.Open(name.c_str(), 272, 272, true);
        if (opened != ERROR_SUCCESS) return opened;
        serial_.Setup();
        serial_.SetupHandshaking_None();
        serial_.SetupReadTimeouts_NonBlocking();
        serial_.Purge();
        return ERROR_SUCCESS;
    }
    bool Write(const Bytes& frame) override {
        DWORD written = 0;
        return serial_.Write(frame.data(), frame.size(), &written) == ERROR_SUCCESS;
    }
    // Appends to the buffer instead of replacing it, because ReadLoop may still hold the start of
    // a frame from an earlier call. A false return ends ReadLoop for good.
    bool Read(Bytes& into, DWORD waitMs) override {
        std::uint8_t buffer[512];
        DWORD count = 0;
        if (serial_.Read(buffer, sizeof buffer, &count, waitMs) != ERROR_SUCCESS) return false;
        into.insert(into.end(), buffer, buffer + count);
        return true;
    }

private:
    CSerial serial_;
};

// The raw channel: frames written as pieces of the guard and 64 frame bytes; the interrupt request
// announces an answer (read in 64-byte pieces) or brings a card event.
class UsbLine : public ReaderLine {
public:
    ~UsbLine() override {
        // While a request is pending the driver may still write to interrupt_ and message_, so it
        // is cancelled and waited for before the handles close and the members go.
        if (pending_) {
            CancelIoEx(device_, &interrupt_);
            WaitForSingleObject(interrupt_.hEvent, kIoBoundMs);
        }
        if (device_ != nullptr) CloseHandle(device_);
        if (interrupt_.hEvent != nullptr) CloseHandle(interrupt_.hEvent);
        if (io_.hEvent != nullptr) CloseHandle(io_.hEvent);
    }
    DWORD Open(std::string name) {
        const std::string raw = "\\vrnx_usb";
        // The length test comes first because the subtraction would wrap on a shorter name. A name
        // such as \\.\rdrwireu1 becomes \\.\rdrwireu1\vrnx_usb; one that already ends that way is
        // kept.
        if (name.size() < raw.size() || name.compare(name.size() - raw.size(), raw.size(), raw) != 0) name += raw;
        HANDLE device = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (device == INVALID_HANDLE_VALUE) return GetLastError();
        device_ = device;
        // Both events are manual-reset: a wait that sees the signal does not consume it, and
        // starting the next request on the same OVERLAPPED clears it.
        interrupt_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        io_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        return interrupt_.hEvent != nullptr && io_.hEvent != nullptr ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
    bool Write(const Bytes& frame) override {
        // Held for the whole frame, because Take uses the same io_ from the reader thread and
        // pieces of two transfers must not mix. A full 261-byte frame goes out as four pieces of
        // 64 bytes and one of 5, each behind the guard.
        std::lock_guard guard(ioMutex_);
        for (std::size_t offset = 0; offset < frame.size(); offset += rdrwire::kWritePieceMax) {
            if (offset > 0) Sleep(10);
            Bytes piece(rdrwire::RawChannelGuard, rdrwire::RawChannelGuard + rdrwire::kGuardSize);
            const std::size_t n = std::min<std::size_t>(rdrwire::kWritePieceMax, frame.size() - offset);
            piece.insert(piece.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset),
                         frame.begin() + static_cast<std::ptrdiff_t>(offset + n));
            DWORD done = 0;
            if (!Finish(WriteFile(device_, piece.data(), static_cast<DWORD>(piece.size()), &done, &io_), done))
                return false;
        }
        return true;
    }
    bool Read(Bytes& into, DWORD waitMs) override {
        DWORD got = 0;
        // The interrupt request outlives this call. When the wait runs out, pending_ stays set,
        // the call succeeds with nothing added, and the next Read waits on the same request;
        // message_ is a member for that reason.
        if (!pending_) {
            // message_ is both input and output, so the last answer has overwritten the guard and
            // it must be put back before each new request.
            std::memcpy(message_, rdrwire::RawChannelGuard, rdrwire::kGuardSize);
            if (DeviceIoControl(device_, rdrwire::IOCTL_CCID_INT, message_, sizeof message_, message_, sizeof message_,
                                &got, &interrupt_)) {
                return Take(into, got);
            }
            if (GetLastError() != ERROR_IO_PENDING) return false;
            pending_ = true;
        }
        if (WaitForSingleObject(interrupt_.hEvent, waitMs) != WAIT_OBJECT_0) return true;
        pending_ = false;
        if (!GetOverlappedResult(device_, &interrupt_, &got, FALSE)) return false;
        return Take(into, got);
    }

private:
    bool Finish(BOOL started, DWORD& done) {
        if (started) return true;
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(io_.hEvent, kIoBoundMs) != WAIT_OBJECT_0) {
            CancelIoEx(device_, &io_);
            // The cancelled transfer still refers to io_ and the caller's local buffer, so its end
            // is awaited before returning.
            WaitForSingleObject(io_.hEvent, kIoBoundMs);
            return false;
        }
        return GetOverlappedResult(device_, &io_, &done, FALSE) != 0;
    }
    bool Take(Bytes& into, DWORD got) {
        if (got < 4) return true;
        if (message_[0] == 0 && message_[2] == 0x2E) {
            // A card event: as the S-block the reader sends on a serial line.
            const std::uint8_t pcb = message_[3];
            // Giving the event serial framing lets ReadLoop and Dispatch treat both lines alike.
            // For pcb 0xE5 the bytes are 00 04 00 2E E5 00 CB, the last being 0x2E ^ 0xE5.
            into.insert(into.end(), {0x00, 0x04, 0x00, 0x2E, pcb, 0x00, static_cast<std::uint8_t>(0x2E ^ pcb)});
            return true;
        }
        if (message_[0] != 1) return true;
        // The announced length leaves out the three framing bytes that ReadLoop expects in front.
        // Length bytes 10 01 mean 272, so 275 bytes are read.
        const std::size_t need = (message_[2] | (message_[3] << 8)) + 3u;
        std::lock_guard guard(ioMutex_);
        for (std::size_t have = 0; have < need;) {
            std::uint8_t piece[rdrwire::kPacketSize];
            std::memcpy(piece, rdrwire::RawChannelGuard, rdrwire::kGuardSize);
            DWORD done = 0;
            // A read of zero bytes counts as failure, since have would not advance and the loop
            // would not end.
            if (!Finish(ReadFile(device_, piece, sizeof piece, &done, &io_), done) || done == 0) return false;
            const std::size_t n = std::min<std::size_t>(done, need - have);
            into.insert(into.end(), piece, piece + n);
            have += n;
        }
        return true;
    }

    HANDLE device_ = nullptr;
    OVERLAPPED interrupt_{};
    OVERLAPPED io_{};
    bool pending_ = false;
    std::mutex ioMutex_;
    std::uint8_t message_[rdrwire::kPacketSize] = {};
};

bool IsUsbName(const std::string& name) {
    const std::string prefix = "\\\\.\\rdrwireu";
    return name.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

// line_ is set only once the device has opened, so the earlier failure returns leave nothing for
// Close to undo. Success also requires the reader to answer the resync block within kResyncMs.
ReaderLink::OpenResult ReaderLink::Open(const std::string& deviceName, CardFn onCard, KeyFn onKey) {
    if (IsOpen()) return OpenResult::kBusy;
    if (platform::ComPortNumber(deviceName) != 0) {
        auto line = std::make_unique<SerialLine>();
        const LONG opened = line->Open(deviceName);
        if (opened == ERROR_ACCESS_DENIED) return OpenResult::kBusy;
        if (opened != ERROR_SUCCESS) return OpenResult::kNoDevice;
        line_ = std::move(line);
    } else if (IsUsbName(deviceName)) {
        auto line = std::make_unique<UsbLine>();
        const DWORD opened = line->Open(deviceName);
        // The raw channel has one opener at a time; the driver refuses a second by the device state.
        constexpr DWORD kDeviceStateRefused = 22;
        if (opened == ERROR_ACCESS_DENIED || opened == ERROR_SHARING_VIOLATION || opened == kDeviceStateRefused)
            return OpenResult::kBusy;
        if (opened != ERROR_SUCCESS) return OpenResult::kNoDevice;
        line_ = std::move(line);
    } else {
        return OpenResult::kNoDevice;
    }
    onCard_ = std::move(onCard);
    onKey_ = std::move(onKey);
    // All state the reader thread looks at is reset before the thread starts. The thread in turn
    // must run before the resync block is written, as it is what receives the answer.
    stop_ = false;
    resynced_ = false;
    lineGone_ = false;
    blocks_.clear();
    sendNs_ = 0;
    thread_ = std::thread([this] { ReadLoop(); });
    WriteBlock(kHostSNad, 0xC0, nullptr, 0);
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::milliseconds(kResyncMs), [this] { return resynced_; })) {
        // Close joins the reader thread, which may need mutex_ in Dispatch to finish; joining with
        // the lock held could deadlock.
        lock.unlock();
        Close();
        return OpenResult::kNoAnswer;
    }
    return OpenResult::kOk;
}

void ReaderLink::Close() {
    if (line_ == nullptr) return;
    WriteBlock(kHostSNad, 0xC1, nullptr, 0);
    // The order matters: ReadLoop uses line_ and the callbacks, so they are released only after
    // the join. Calling this from a callback would make the thread join itself.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    line_.reset();
    onCard_ = nullptr;
    onKey_ = nullptr;
}

// Builds and sends one frame; the length covers the data plus four block bytes, and the check byte
// is the XOR from nad onwards. The resync block is 00 04 00 E2 C0 00 22. Callers and the reader
// thread both write, hence writeMutex_.
bool ReaderLink::WriteBlock(std::uint8_t nad, std::uint8_t pcb, const std::uint8_t* inf, std::size_t length) {
    const std::size_t total = length + 4;
    Bytes frame = {0x00, static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8), nad, pcb,
                   static_cast<std::uint8_t>(length)};
    if (length > 0) frame.insert(frame.end(), inf, inf + length);
    std::uint8_t check = 0;
    for (std::size_t i = 3; i < frame.size(); ++i) check ^= frame[i];
    frame.push_back(check);
    std::lock_guard guard(writeMutex_);
    return line_->Write(frame);
}

void ReaderLink::ReadLoop() {
    Bytes input;
    while (!stop_) {
        if (!line_->Read(input, 20)) {
            // The reader left: an exchange waiting for its answer ends now, not at its bound.
            {
                std::lock_guard guard(mutex_);
                lineGone_ = true;
            }
            arrived_.notify_all();
            break;
        }
        while (input.size() >= 3) {
            // Skips stray bytes one at a time until a possible frame start.
            if (input[0] != 0x00) {
                input.erase(input.begin());
                continue;
            }
            const std::size_t length = input[1] | (input[2] << 8);
            // An incomplete frame stays in input for the next read: 00 04 00 2E E0 00 waits for
            // its seventh byte, CE.
            if (input.size() < 3 + length) break;
            Bytes block(input.begin() + 3, input.begin() + 3 + static_cast<std::ptrdiff_t>(length));
            input.erase(input.begin(), input.begin() + 3 + static_cast<std::ptrdiff_t>(length));
            // A block too short or with a broken check byte is not the reader's.
            std::uint8_t check = 0;
            for (std::uint8_t b : block) check ^= b;
            if (block.size() < 4 || block[2] != block.size() - 4 || check != 0) continue;
            Dispatch(block);
        }
    }
}

void ReaderLink::Dispatch(const Bytes& block) {
    const std::uint8_t nad = block[0], pcb = block[1];
    if (nad == kEventNad) {
        {
            // The lock ends before the switch, because case 0xE0 takes it again and the callbacks
            // should run without it. Callbacks run on the reader thread, so one that called
            // Exchange would wait for blocks only this thread can deliver.
            std::lock_guard guard(mutex_);
            lastSignMs_ = NowMs();
        }
        switch (pcb) {
            case 0xE0: {
                std::lock_guard guard(mutex_);
                resynced_ = true;
                arrived_.notify_all();
                return;
            }
            case 0xC3:
                // Echoes the request's data back. Together with the new lastSignMs_, this lets a
                // slow command outlast kAnswerMs.
                WriteBlock(kHostSNad, 0xE3, block.data() + 3, block[2]);
                return;
            case 0xC4:
                if (onKey_) onKey_(0);
                return;
            case 0xF4:
                if (onKey_) onKey_(2);
                return;
            case 0xE5:
            case 0xE6:
            case 0xF5:
            case 0xF6:
                // 0xE5 and 0xF5 are acknowledged, 0xE6 and 0xF6 are not; the first of each pair's
                // sequence, 0xE5 and 0xE6, reports a card present, the others none.
                if (pcb == 0xE5 || pcb == 0xF5) WriteBlock(kHostSNad, 0xD5, nullptr, 0);
                if (onCard_) onCard_(pcb == 0xE5 || pcb == 0xE6);
                return;
            default:
                return;
        }
    }
    std::lock_guard guard(mutex_);
    blocks_.push_back(block);
    arrived_.notify_all();
}

// Takes the oldest queued block, or returns false once the line is gone or the reader has been
// silent for kAnswerMs.
bool ReaderLink::NextBlock(Bytes& block) {
    std::unique_lock lock(mutex_);
    lastSignMs_ = NowMs();
    for (;;) {
        if (!blocks_.empty()) {
            block = std::move(blocks_.front());
            blocks_.pop_front();
            return true;
        }
        const std::uint64_t now = NowMs();
        if (lineGone_ || now >= lastSignMs_ + kAnswerMs) return false;
        // Events move lastSignMs_ without waking this wait; when it runs out, the loop works out
        // the deadline afresh and waits for the rest.
        arrived_.wait_for(lock, std::chrono::milliseconds(lastSignMs_ + kAnswerMs - now));
    }
}

// Returns 0 with the joined answer, -1 for an empty or over-long command, -11 when the link is
// closed or a command block cannot be written, and -10 when a block fails to arrive or a chained
// block is not acknowledged.
int ReaderLink::Exchange(std::uint8_t dad, std::uint8_t& sad, const Bytes& command, Bytes& answer) {
    answer.clear();
    if (command.empty() || command.size() > 4096) return -1;
    if (!IsOpen()) return -11;
    std::lock_guard exchange(exchangeMutex_);
    {
        std::lock_guard guard(mutex_);
        // Drops blocks left from an earlier exchange that gave up, so they are not taken for this
        // answer.
        blocks_.clear();
    }
    const std::uint8_t nad = static_cast<std::uint8_t>(dad << 4 | 2);
    Bytes block;
    for (std::size_t offset = 0; offset < command.size();) {
        const std::size_t n = std::min(kMaxInf, command.size() - offset);
        const bool more = offset + n < command.size();
        // Bit 6 carries the alternating sequence number and 0x20 marks that more follows. From
        // sendNs_ 0, a 600-byte command goes as 254, 254 and 92 bytes with pcb 0x20, 0x60 and
        // 0x00. sendNs_ carries over to the next exchange.
        const std::uint8_t pcb = static_cast<std::uint8_t>(sendNs_ << 6 | (more ? 0x20 : 0));
        if (!WriteBlock(nad, pcb, command.data() + offset, n)) return -11;
        sendNs_ ^= 1;
        offset += n;
        if (more) {
            // The reader acknowledges every chained block before it takes the next.
            if (!NextBlock(block)) return -10;
            if ((block[1] & 0xC0) != 0x80) return -10;
        }
    }
    for (;;) {
        if (!NextBlock(block)) return -10;
        if ((block[1] & 0x80) != 0) continue;  // an R-block where an answer is due: wait on
        // Keeps only the data, without the three leading block bytes and the check byte; ReadLoop
        // has ensured at least four bytes.
        answer.insert(answer.end(), block.begin() + 3, block.end() - 1);
        sad = block[0] & 0x0F;
        if ((block[1] & 0x20) == 0) return 0;
        const std::uint8_t got = (block[1] >> 6) & 1;
        WriteBlock(0x12, static_cast<std::uint8_t>(0x80 | got << 5), nullptr, 0);
    }
}

}  // namespace standin
