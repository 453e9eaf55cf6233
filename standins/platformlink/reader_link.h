// The way the two platform stand-ins reach their reader: a serial port ("\\.\COMn") or the USB
// reader driver's raw channel ("\\.\rdrwireuNN", with or without "\vrnx_usb") carrying the
// reader's blocks in frames (00, length low byte first, the block), with the host's side of the
// block protocol: resynchronisation, I-blocks chained both ways, waiting-time extensions, and the
// reader's card and key events handed to the owner on the link's own thread. Not the reader
// library's block protocol: only what the stand-ins need, kept apart as an outside library's is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <memory>

#include "platform/base/win_types.h"

namespace standin {

using Bytes = std::vector<std::uint8_t>;

// One way to a reader: whole frames out, frame bytes in.
class ReaderLine {
public:
    virtual ~ReaderLine() = default;
    virtual bool Write(const Bytes& frame) = 0;
    // Appends what came; waits at most `waitMs` when nothing is there. False when the line is gone.
    virtual bool Read(Bytes& into, DWORD waitMs) = 0;
};

class ReaderLink {
public:
    enum class OpenResult { kOk, kNoDevice, kBusy, kNoAnswer };
    // Card events: true a card came, false it went. Key events: the key's code byte (0 a digit key,
    // 2 OK, as the CCID readers report them).
    using CardFn = std::function<void(bool)>;
    using KeyFn = std::function<void(std::uint8_t)>;

    ReaderLink() = default;
    ~ReaderLink() { Close(); }
    ReaderLink(const ReaderLink&) = delete;
    ReaderLink& operator=(const ReaderLink&) = delete;

    OpenResult Open(const std::string& deviceName, CardFn onCard = {}, KeyFn onKey = {});
    // Sends the close notice, ends the link's thread (joined) and closes the port.
    void Close();
    bool IsOpen() const { return line_ != nullptr; }

    // One command to `dad` (1 terminal, 0 card, 13 module unit); the answer's source into `sad`
    // and its bytes into `answer`. A CT-API result: 0, -1 bad arguments, -10 no answer in time,
    // -11 the link is gone.
    int Exchange(std::uint8_t dad, std::uint8_t& sad, const Bytes& command, Bytes& answer);

    // A block answer waits at most this long without a sign of the reader (waiting-time
    // extensions and key events count as signs).
    static constexpr std::uint32_t kAnswerMs = 5000;

private:
    bool WriteBlock(std::uint8_t nad, std::uint8_t pcb, const std::uint8_t* inf, std::size_t length);
    void ReadLoop();
    void Dispatch(const Bytes& block);
    // The next block that is not an event, within the bound.
    bool NextBlock(Bytes& block);

    std::unique_ptr<ReaderLine> line_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Bytes> blocks_;
    bool resynced_ = false;
    bool lineGone_ = false;  // the line failed (the reader left)
    std::uint64_t lastSignMs_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex exchangeMutex_;
    std::uint8_t sendNs_ = 0;
    CardFn onCard_;
    KeyFn onKey_;
};

}  // namespace standin
