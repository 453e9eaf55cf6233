#include "standins/platformlink/reader_link.h"

#include <chrono>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace standin {

namespace {

constexpr std::uint8_t kEventNad = 0x2E;
constexpr std::uint8_t kHostSNad = 0xE2;
constexpr std::size_t kMaxInf = 254;
constexpr std::uint32_t kResyncMs = 2000;

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

ReaderLink::OpenResult ReaderLink::Open(const std::string& deviceName, CardFn onCard, KeyFn onKey) {
    if (IsOpen()) return OpenResult::kBusy;
    const LONG opened = serial_.Open(deviceName.c_str(), 272, 272, true);
    if (opened == ERROR_ACCESS_DENIED) return OpenResult::kBusy;
    if (opened != ERROR_SUCCESS) return OpenResult::kNoDevice;
    serial_.Setup();
    serial_.SetupHandshaking_None();
    serial_.SetupReadTimeouts_NonBlocking();
    serial_.Purge();
    onCard_ = std::move(onCard);
    onKey_ = std::move(onKey);
    stop_ = false;
    resynced_ = false;
    blocks_.clear();
    sendNs_ = 0;
    thread_ = std::thread([this] { ReadLoop(); });
    WriteBlock(kHostSNad, 0xC0, nullptr, 0);
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::milliseconds(kResyncMs), [this] { return resynced_; })) {
        lock.unlock();
        Close();
        return OpenResult::kNoAnswer;
    }
    return OpenResult::kOk;
}

void ReaderLink::Close() {
    if (!serial_.IsOpen()) return;
    WriteBlock(kHostSNad, 0xC1, nullptr, 0);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    serial_.Close();
    onCard_ = nullptr;
    onKey_ = nullptr;
}

bool ReaderLink::WriteBlock(std::uint8_t nad, std::uint8_t pcb, const std::uint8_t* inf, std::size_t length) {
    const std::size_t total = length + 4;
    Bytes frame = {0x00, static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8), nad, pcb,
                   static_cast<std::uint8_t>(length)};
    if (length > 0) frame.insert(frame.end(), inf, inf + length);
    std::uint8_t check = 0;
    for (std::size_t i = 3; i < frame.size(); ++i) check ^= frame[i];
    frame.push_back(check);
    std::lock_guard guard(writeMutex_);
    DWORD written = 0;
    return serial_.Write(frame.data(), frame.size(), &written) == ERROR_SUCCESS;
}

void ReaderLink::ReadLoop() {
    Bytes input;
    while (!stop_) {
        std::uint8_t buffer[512];
        DWORD count = 0;
        if (serial_.Read(buffer, sizeof buffer, &count, 20) != ERROR_SUCCESS) break;
        input.insert(input.end(), buffer, buffer + count);
        while (input.size() >= 3) {
            if (input[0] != 0x00) {
                input.erase(input.begin());
                continue;
            }
            const std::size_t length = input[1] | (input[2] << 8);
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
        if (now >= lastSignMs_ + kAnswerMs) return false;
        arrived_.wait_for(lock, std::chrono::milliseconds(lastSignMs_ + kAnswerMs - now));
    }
}

int ReaderLink::Exchange(std::uint8_t dad, std::uint8_t& sad, const Bytes& command, Bytes& answer) {
    answer.clear();
    if (command.empty() || command.size() > 4096) return -1;
    if (!IsOpen()) return -11;
    std::lock_guard exchange(exchangeMutex_);
    {
        std::lock_guard guard(mutex_);
        blocks_.clear();
    }
    const std::uint8_t nad = static_cast<std::uint8_t>(dad << 4 | 2);
    Bytes block;
    for (std::size_t offset = 0; offset < command.size();) {
        const std::size_t n = std::min(kMaxInf, command.size() - offset);
        const bool more = offset + n < command.size();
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
        answer.insert(answer.end(), block.begin() + 3, block.end() - 1);
        sad = block[0] & 0x0F;
        if ((block[1] & 0x20) == 0) return 0;
        const std::uint8_t got = (block[1] >> 6) & 1;
        WriteBlock(0x12, static_cast<std::uint8_t>(0x80 | got << 5), nullptr, 0);
    }
}

}  // namespace standin
