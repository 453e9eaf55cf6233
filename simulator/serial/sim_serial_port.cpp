/*
 * Plays a reader at the far side of a pseudo-terminal: the constructor opens the pair, links the
 * far end at the device path and starts one thread. That thread waits on the master end and an
 * eventfd, feeds what arrives to the parser, polls the reader and writes out the blocks it has
 * ready. Unfinished input stays in input_, which only that thread touches, while the list of host
 * blocks is shared with callers under the mutex. The destructor joins the thread before it clears
 * the listener and removes the link.
 */
#include "simulator/serial/sim_serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "platform/base/clock.h"
#include "platform/serial/serial_port.h"

namespace sim {

namespace {

// Has to equal the length of ProbeMessage(): Take waits for this many bytes and then compares the
// whole message, so a smaller value would let the comparison run past the end of input_.
constexpr std::size_t kProbeSize = 13;
// The longest wait of one round, so the reader is polled regularly even when neither bytes nor
// output arrive.
constexpr int kIdlePollMs = 20;

// The descriptor is non-blocking, so a write may take only part of the bytes; the loop goes on
// from `done` and waits up to 200 ms whenever the terminal is full.
void WriteAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0) return;  // nobody reads: the rest is lost, as on a line
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

const Bytes& SimSerialPort::ProbeMessage() {
    static const Bytes message = {0x6B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x05, 0x71, 0x6F};
    return message;
}

Bytes SimSerialPort::ProbeAnswer(const ReaderModel& model) {
    switch (model.hostKind) {
        case 4:
        case 5:
            return {0xFF, 0x83, 0x64, 0, 0, 0, 0, 0};
        case 6:
            return {0xFF, 0x83, 0x04, 0, 0, 0, 0, 0};
        default:
            return {0xFF, 0x83, 0x00, 0, 0, 0, 0, 0};
    }
}

SimSerialPort::SimSerialPort(const ReaderModel& model, std::string devicePath)
    : reader_(std::make_unique<SimReader>(model, /*cardEventsApart=*/false)), devicePath_(std::move(devicePath)) {
    master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.Get()) != 0 || ::unlockpt(master_.Get()) != 0)
        throw std::runtime_error("no terminal pair");
    char name[128] = {};
    if (::ptsname_r(master_.Get(), name, sizeof name) != 0) throw std::runtime_error("no terminal name");
    // Holding the far end open keeps the pair alive between the host's opens.
    slave_.Reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave_) throw std::runtime_error("terminal not opened");
    // Raw mode matters because frames are binary: a terminal's usual settings would echo bytes,
    // translate line ends and hold input back until a newline.
    termios tio {};
    ::tcgetattr(slave_.Get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_.Get(), TCSANOW, &tio);
    wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::filesystem::path link(devicePath_);
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    // Failures here and in the line above are ignored, but create_symlink throws, so a path that
    // could not be prepared still ends the constructor.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(name, link);
    terminalName_ = name;
    // The listener only wakes the thread; the output itself is taken in SendDue, so a single
    // thread writes to the master end.
    reader_->SetOutputListener([this] {
        std::uint64_t one = 1;
        (void)!::write(wake_.Get(), &one, sizeof one);
    });
    thread_ = std::thread([this] { Serve(); });
}

std::unique_ptr<SimSerialPort> SimSerialPort::ServeCom(int port, const std::string& modelName) {
    const ReaderModel* model = FindModel(modelName);
    if (model == nullptr) throw std::invalid_argument("unknown model " + modelName);
    return std::make_unique<SimSerialPort>(*model, platform::ComPortDevicePath("COM" + std::to_string(port)));
}

SimSerialPort::~SimSerialPort() {
    stop_ = true;
    std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    reader_->SetOutputListener(nullptr);
    // Only its own link: a port served anew on the same "COMn" meanwhile keeps its link.
    std::error_code ec;
    if (std::filesystem::read_symlink(devicePath_, ec) == terminalName_) std::filesystem::remove(devicePath_, ec);
}

std::vector<Bytes> SimSerialPort::HostBlocks() const {
    std::lock_guard guard(mutex_);
    return hostBlocks_;
}

void SimSerialPort::Serve() {
    while (!stop_) {
        pollfd fds[2] = {{master_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        ::poll(fds, 2, kIdlePollMs);
        // Reading sets the eventfd's counter back to zero; left unread, it would make each later
        // poll return at once.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wake_.Get(), &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t buffer[512];
            ssize_t n = ::read(master_.Get(), buffer, sizeof buffer);
            if (n > 0) Take(buffer, static_cast<std::size_t>(n));
        }
        reader_->Poll();
        SendDue();
    }
}

// Cuts the stream into probes and frames by the first byte. An incomplete one stays in input_
// until a later read brings the rest, and one read may hold several.
void SimSerialPort::Take(const std::uint8_t* bytes, std::size_t count) {
    if (silent_) return;
    input_.insert(input_.end(), bytes, bytes + count);
    for (;;) {
        if (input_.empty()) return;
        if (input_[0] == ProbeMessage()[0]) {
            if (input_.size() < kProbeSize) return;
            const bool probe = std::equal(ProbeMessage().begin(), ProbeMessage().end(), input_.begin());
            input_.erase(input_.begin(), input_.begin() + kProbeSize);
            if (probe) {
                ++probes_;
                reader_->Note("serial: probe");
                WriteAll(master_.Get(), ProbeAnswer(reader_->Model()));
            }
            continue;
        }
        if (input_[0] != 0x00) {
            // Not the start of a frame: line noise, dropped byte by byte.
            input_.erase(input_.begin());
            continue;
        }
        if (input_.size() < 3) return;
        // For 00 04 00 E2 C0 00 22 the length is 0x04 | 0x00 << 8 = 4, so the frame is complete at
        // 3 + 4 = 7 bytes.
        const std::size_t length = input_[1] | (input_[2] << 8);
        if (input_.size() < 3 + length) return;
        Bytes block(input_.begin() + 3, input_.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        input_.erase(input_.begin(), input_.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        {
            std::lock_guard guard(mutex_);
            hostBlocks_.push_back(block);
        }
        reader_->ReceiveBlock(block);
    }
}

void SimSerialPort::SendDue() {
    while (auto output = reader_->TakeOutput()) {
        // Output is taken from the reader even when it is not sent, so a port that was silent does
        // not deliver old blocks later.
        if (silent_ || output->kind != ReaderOutput::Kind::kBlock) continue;
        // The length goes low byte first: a block of 258 bytes (0x0102) starts with 00 02 01.
        Bytes frame = {0x00, static_cast<std::uint8_t>(output->bytes.size() & 0xFF),
                       static_cast<std::uint8_t>(output->bytes.size() >> 8)};
        frame.insert(frame.end(), output->bytes.begin(), output->bytes.end());
        WriteAll(master_.Get(), frame);
    }
}

}  // namespace sim
