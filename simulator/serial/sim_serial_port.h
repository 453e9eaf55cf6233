// A simulated reader on a serial port: a terminal pair whose far end appears in the root as the
// device file of "COMn" (the platform's port map), served by a thread that answers the port probe
// of the two reader platforms and carries the reader's blocks in frames (00, length low byte first,
// the block) both ways. Card and key events go out as the reader's S-blocks among the answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "simulator/core/sim_reader.h"

namespace sim {

class SimSerialPort {
public:
    // The probe message of the platform libraries and the answers of their readers.
    static const Bytes& ProbeMessage();
    // FF 83 64 00... for the PIN-pad platform (host kind 4 and 5), FF 83 04 00... for the CCID
    // platform (kind 6); a reader of another kind gives an answer neither platform knows.
    static Bytes ProbeAnswer(const ReaderModel& model);

    // Serves a reader of `model` on the port: its device file is `devicePath` (a link to the
    // terminal, made here and removed again; a file already there is replaced).
    SimSerialPort(const ReaderModel& model, std::string devicePath);
    // The port of "COMn" where the platform's port map puts it.
    static std::unique_ptr<SimSerialPort> ServeCom(int port, const std::string& modelName);
    ~SimSerialPort();
    SimSerialPort(const SimSerialPort&) = delete;
    SimSerialPort& operator=(const SimSerialPort&) = delete;

    SimReader& Reader() { return *reader_; }
    const std::string& DevicePath() const { return devicePath_; }
    // A silent port takes every byte and answers nothing (a port without a reader).
    void SetSilent(bool silent) { silent_ = silent; }
    // How many probe messages arrived.
    int Probes() const { return probes_; }
    // Every frame's block that arrived from the host, in order.
    std::vector<Bytes> HostBlocks() const;

private:
    void Serve();
    void Take(const std::uint8_t* bytes, std::size_t count);
    void SendDue();

    std::unique_ptr<SimReader> reader_;
    std::string devicePath_;
    std::string terminalName_;  // where the device file links to
    platform::UniqueFd master_, slave_, wake_;
    std::atomic<bool> stop_{false}, silent_{false};
    std::atomic<int> probes_{0};
    mutable std::mutex mutex_;
    Bytes input_;
    std::vector<Bytes> hostBlocks_;
    std::thread thread_;
};

}  // namespace sim
