// Fuzz target for the host side of the block protocol over a USB reader: the input is what the reader
// sends, fed to the library's own read path (the interrupt thread, the announced answers read in 64-byte
// pieces, the block protocol's receive side) while the library opens the protocol and makes a few
// requests. The reader is scripted behind the raw channel's requests, so nothing waits for real time:
// whenever the script has nothing more to say until the library writes again, the waits for the reader
// are given a bound of zero and end at once, as they would after the reader's silence.
//
// Input: a header, then the reader's messages.
//   byte 0   bits 0-1: largest frame {255, 64, 16, 5}; bit 2: the clock-rate request fails; bit 3: an
//            I-block with the last sequence number is taken for a lost block (as the parallel-port line does)
//   byte 1   number of requests (1 to 4), then one byte per request: bits 0-2 the request
//            (terminal command, card command, 600-byte command, S-block, firmware version text),
//            bits 3-4 the answer buffer's room {300, 16, 1024, 2}, bits 5-7 the S-block's PCB
//   messages, each a tag byte: bit 7 set = sent only after the library's next block; the rest modulo
//            6 picks the kind:
//     0  card event on the interrupt pipe: one byte, the event code after 2E
//     1  block: a length byte n and n block bytes (NAD PCB LEN INF CHK), announced and framed as the
//        driver frames them
//     2  raw answer: an announced length (2 bytes, low first), then the pieces as read, 64 bytes each
//     3  the interrupt request fails: one byte picks the error
//     4  the next piece read fails: one byte picks the error
//     5  interrupt message: four bytes as they stand; an empty transfer when the tag's bit 3 is set
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/lines/ct_api_bcs_usb.h"
#include "rdrwire/raw_channel.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;

// The bound of the waits while the reader still has something to say.
constexpr DWORD kTalkingBoundMs = 10000;
constexpr DWORD kErrors[4] = {170, ERROR_GEN_FAILURE, ERROR_INVALID_HANDLE, ERROR_OPERATION_ABORTED};

struct Message {
    enum class Kind { kInterrupt, kInterruptError, kPieceError } kind = Kind::kInterrupt;
    std::size_t afterWrites = 0;        // sent once the library has written this many blocks
    std::array<BYTE, 4> head{};         // the interrupt message's first bytes
    DWORD got = CCtApiBcsUsb::kPiece;   // its transfer length
    DWORD error = 0;
    std::vector<Bytes> pieces;          // the announced answer as the data pipe gives it
};

struct Request {
    int kind = 0;
    WORD room = 300;
    BYTE sBlockPcb = 0xC0;
};

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    BYTE Byte() { return Empty() ? 0 : data_[at_++]; }
    Bytes Take(std::size_t count) {
        count = std::min(count, size_ - std::min(at_, size_));
        Bytes bytes(data_ + at_, data_ + at_ + count);
        at_ += count;
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::vector<Bytes> Pieces(const Bytes& data) {
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < data.size(); at += CCtApiBcsUsb::kPiece)
        pieces.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + CCtApiBcsUsb::kPiece));
    return pieces;
}

std::deque<Message> ReadMessages(Input& in) {
    std::deque<Message> messages;
    std::size_t writes = 0;
    while (!in.Empty()) {
        const BYTE tag = in.Byte();
        if (tag & 0x80) ++writes;
        Message m;
        m.afterWrites = writes;
        switch ((tag & 0x7F) % 6) {
            case 0:
                m.head = {0x00, 0x00, 0x2E, in.Byte()};
                break;
            case 1: {
                const BYTE n = in.Byte();
                Bytes frame = {0x00, n, 0x00};
                const Bytes block = in.Take(n);
                frame.insert(frame.end(), block.begin(), block.end());
                m.head = {0x01, 0x00, n, 0x00};
                m.pieces = Pieces(frame);
                break;
            }
            case 2: {
                const BYTE low = in.Byte(), high = in.Byte();
                const DWORD length = low | high << 8;
                m.head = {0x01, 0x00, low, high};
                for (DWORD i = 0; i < (length + 3 + CCtApiBcsUsb::kPiece - 1) / CCtApiBcsUsb::kPiece && !in.Empty(); ++i)
                    m.pieces.push_back(in.Take(CCtApiBcsUsb::kPiece));
                break;
            }
            case 3:
                m.kind = Message::Kind::kInterruptError;
                m.error = kErrors[in.Byte() & 3];
                break;
            case 4:
                m.kind = Message::Kind::kPieceError;
                m.error = kErrors[in.Byte() & 3];
                break;
            default: {
                const Bytes head = in.Take(4);
                std::copy(head.begin(), head.end(), m.head.begin());
                if (tag & 0x08) m.got = 0;
                break;
            }
        }
        messages.push_back(std::move(m));
    }
    return messages;
}

// A USB reader whose raw channel is the script: the interrupt request takes the next message the script
// may send, a piece read the next piece of the announced answer, and every write is reassembled into its
// block and checked.
class ScriptedUsbReader : public CCtApiBcsUsb {
public:
    ScriptedUsbReader() : CCtApiBcsUsb(1) {}
    ~ScriptedUsbReader() override { CloseTransport(); }

    // A new script; the protocol starts afresh on the next opening.
    void Load(std::deque<Message> messages, bool clockFails, bool lostBlocks) {
        std::lock_guard lock(mutex_);
        lostBlocks_ = lostBlocks;
        messages_ = std::move(messages);
        pieces_.clear();
        pieceErrors_.clear();
        frame_.clear();
        writes_ = 0;
        clockFails_ = clockFails;
    }
    signed char Open(BYTE maxFrameLen) {
        ResetTransportState();
        SetMaxFrameLen(maxFrameLen);
        SetReaderSilenceMs(kTalkingBoundMs);
        SetResyncWaitMs(kTalkingBoundMs);
        return StartBlockProtocol(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    }
    // The terminal's answer to a request without the USB kind's dispatch (no type detection here).
    signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                            WORD& lenr) override {
        return CCtApiBcsQelReader::TransmitRaw(dad, sad, command, lenc, response, lenr);
    }

protected:
    bool DetectsLostBlocks() const override { return lostBlocks_; }
    void PauseMs(DWORD) override {}
    void ReleaseDevice(HANDLE device) override { CloseHandle(device); }
    DWORD DriverControl(DWORD, const void*, DWORD, void*, DWORD, DWORD& returned, bool) override {
        returned = 0;
        return clockFails_ ? kStatusClockRateLimit : 0;
    }
    void SendKeyToPipe(DWORD, const std::vector<BYTE>&) override {}
    void WakeReadPath() override {
        {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
        CCtApiBcsUsb::WakeReadPath();
    }

    BOOL RawControl(HANDLE, DWORD code, void*, DWORD, void* out, DWORD outSize, DWORD* returned,
                    OVERLAPPED*) override {
        *returned = 0;
        if (code != rdrwire::IOCTL_CCID_INT) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            if (ReadStopRequested() || !HasDevice()) {
                SetLastError(ERROR_OPERATION_ABORTED);
                return FALSE;
            }
            // Piece errors stand before the next announcement; they wait with it.
            while (!messages_.empty() && messages_.front().kind == Message::Kind::kPieceError &&
                   messages_.front().afterWrites <= writes_) {
                pieceErrors_.push_back(messages_.front().error);
                messages_.pop_front();
            }
            if (!messages_.empty() && messages_.front().afterWrites <= writes_) break;
            // Nothing more until the library writes: its waits end now.
            SetBound(0);
            changed_.wait(lock);
        }
        Message m = std::move(messages_.front());
        messages_.pop_front();
        if (m.kind == Message::Kind::kInterruptError) {
            SetLastError(m.error);
            return FALSE;
        }
        pieces_.assign(m.pieces.begin(), m.pieces.end());
        BYTE* bytes = static_cast<BYTE*>(out);
        std::fill(bytes, bytes + outSize, 0);
        std::copy(m.head.begin(), m.head.end(), bytes);
        *returned = std::min(m.got, outSize);
        return TRUE;
    }

    BOOL RawRead(HANDLE, void* buffer, DWORD size, DWORD* got, OVERLAPPED*) override {
        *got = 0;
        std::lock_guard lock(mutex_);
        if (!pieceErrors_.empty()) {
            SetLastError(pieceErrors_.front());
            pieceErrors_.pop_front();
            return FALSE;
        }
        if (pieces_.empty()) {
            // The reader announced more than it sends: the driver's wait runs out.
            SetLastError(WAIT_TIMEOUT);
            return FALSE;
        }
        const Bytes piece = std::move(pieces_.front());
        pieces_.pop_front();
        FUZZ_CHECK(piece.size() <= size);
        std::copy(piece.begin(), piece.end(), static_cast<BYTE*>(buffer));
        *got = static_cast<DWORD>(piece.size());
        return TRUE;
    }

    BOOL RawWrite(HANDLE, const void* buffer, DWORD size, DWORD* done, OVERLAPPED*) override {
        const BYTE* bytes = static_cast<const BYTE*>(buffer);
        // Every piece is the guard and at most 64 bytes of the frame.
        FUZZ_CHECK(size > rdrwire::kGuardSize && size <= rdrwire::kGuardSize + rdrwire::kWritePieceMax);
        FUZZ_CHECK(std::equal(bytes, bytes + rdrwire::kGuardSize, rdrwire::RawChannelGuard));
        *done = size;
        std::lock_guard lock(mutex_);
        frame_.insert(frame_.end(), bytes + rdrwire::kGuardSize, bytes + size);
        FUZZ_CHECK(frame_[0] == 0x00);
        if (frame_.size() < 3) return TRUE;
        const std::size_t length = frame_[1] | frame_[2] << 8;
        FUZZ_CHECK(length >= 4 && length <= kSlotSize + 1);
        FUZZ_CHECK(frame_.size() <= 3 + length);
        if (frame_.size() < 3 + length) return TRUE;
        // A whole block: its length byte and its check byte fit.
        const BYTE* block = frame_.data() + 3;
        FUZZ_CHECK(block[2] + 4u == length);
        BYTE check = 0;
        for (std::size_t i = 0; i < length; ++i) check ^= block[i];
        FUZZ_CHECK(check == 0);
        frame_.clear();
        ++writes_;
        if (!messages_.empty() && messages_.front().afterWrites <= writes_) SetBound(kTalkingBoundMs);
        changed_.notify_all();
        return TRUE;
    }

private:
    void SetBound(DWORD ms) {
        SetReaderSilenceMs(ms);
        SetResyncWaitMs(ms);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> messages_;
    std::deque<Bytes> pieces_;
    std::deque<DWORD> pieceErrors_;
    Bytes frame_;
    std::size_t writes_ = 0;
    bool clockFails_ = false;
    std::atomic<bool> lostBlocks_{false};
};

void Exchange(ScriptedUsbReader& reader, const Request& request) {
    Bytes command;
    BYTE dad = 1;
    switch (request.kind) {
        case 0: command = {0x20, 0x12, 0x01, 0x01, 0x00}; break;
        case 1:
            dad = 0;
            command = {0x00, 0xB0, 0x00, 0x00, 0x10};
            break;
        case 2:
            dad = 0;
            command = {0x00, 0xD6, 0x00, 0x00, 0x00, 0x02, 0x53};
            command.resize(600, 0x11);
            break;
        case 3:
            dad = 0x0E;
            command = {request.sBlockPcb};
            break;
        default: {
            const BYTE version[5] = {0x20, 0x13, 0x00, 0x46, 0x00};
            BYTE answer[100] = {};
            WORD length = sizeof answer;
            if (reader.TransmitRaw(1, 2, version, sizeof version, answer, length) == CT_OK) {
                FUZZ_CHECK(length <= sizeof answer);
                std::array<BYTE, 12> block{};
                CCtApiBcsQelReader::ReadFirmwareVersion(answer, length, block);
            }
            return;
        }
    }
    // The answer buffer is exactly as large as its room, so that a write past it is seen.
    Bytes answer(request.room);
    BYTE sad = 2;
    WORD length = request.room;
    const signed char result = reader.Transmit(1, dad, sad, static_cast<WORD>(command.size()), command.data(),
                                               length, answer.data());
    FUZZ_CHECK(result == CT_OK || result == ERR_INVALID || result == ERR_CT || result == ERR_TRANS ||
               result == ERR_MEMORY);
    FUZZ_CHECK(length <= request.room);
    if (result != CT_OK) FUZZ_CHECK(length == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x2000) return 0;
    static testing_support::ScopedRoot root;
    Input in(data, size);
    const BYTE options = in.Byte();
    static constexpr BYTE kFrameLengths[4] = {255, 64, 16, 5};
    static constexpr WORD kRooms[4] = {300, 16, 1024, 2};
    std::vector<Request> requests(1 + in.Byte() % 4);
    for (Request& request : requests) {
        const BYTE b = in.Byte();
        request.kind = (b & 7) % 5;
        request.room = kRooms[(b >> 3) & 3];
        request.sBlockPcb = static_cast<BYTE>(0xC0 | b >> 5);
    }
    // One reader object for every input (its named objects cost host calls); each input opens the
    // protocol afresh and closes it.
    static ScriptedUsbReader reader;
    reader.Load(ReadMessages(in), (options & 4) != 0, (options & 8) != 0);
    if (reader.Open(kFrameLengths[options & 3]) == CT_OK)
        for (const Request& request : requests) Exchange(reader, request);
    reader.CloseTransport();
    return 0;
}
