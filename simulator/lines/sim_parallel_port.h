// A parallel-port reader on its port: the reader's firmware with the block protocol behind the
// port's device file (a SEQPACKET socket, "<root>/dev/LPT1" unless the port map names another),
// served to the port driver of the system host alone. Host bytes are cut into blocks by their
// length byte; the reader's blocks go out whole (in two pieces under the split fault). The status
// lines tell whether the printer and the reader are switched on; the reset pulse restarts the
// reader; the clock-rate level comes from the driver and decides the faults that depend on it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/look_record.h"
#include "platform/base/unique_fd.h"
#include "simulator/core/sim_line_reader.h"
#include "simulator/lines/sim_line_server.h"

namespace sim {

class SimParallelPort final : public SimLineReader, private SimLineServer {
public:
    SimParallelPort(const ReaderModel& model, std::filesystem::path devicePath);
    ~SimParallelPort() override;
    SimParallelPort(const SimParallelPort&) = delete;
    SimParallelPort& operator=(const SimParallelPort&) = delete;

    bool Start();
    using SimLineServer::Problem;

    SimReader& Reader() override { return *reader_; }
    std::string Where() const override;
    // Port faults: "clock-errors LEVEL [EVERY]" (every EVERY-th block, 5 unless given, sent while
    // the driver's clock level is above LEVEL has a byte changed, the check byte not fitting),
    // "unplug-during-command" (the port goes when the host's next I-block has arrived),
    // "split-delay MS" (each block in two pieces, the second crossing MS later; 0 ends it);
    // "clear" clears them and the reader's; any other goes to the reader.
    bool ScriptFault(const std::string& fault) override;
    bool SetPower(const std::string& part, bool on) override;
    std::string State() const override;
    int ClockLevel() const { return clockLevel_; }
    // Whether the port went (the fault); the driver's connection is closed then.
    bool Gone() const { return gone_; }

private:
    void Serve(std::stop_token stop) override;
    void TakeData(const std::uint8_t* bytes, std::size_t count);
    void SendDue();
    void SendStatus();
    void GoAway();

    platform::UniqueFd driver_;
    std::atomic<bool> printerOn_{true}, readerOn_{true}, gone_{false}, statusChanged_{false};
    std::atomic<int> clockLevel_{7};
    mutable std::mutex mutex_;  // the faults below
    int clockErrorsAbove_ = -1;
    int clockErrorsEvery_ = 5;
    bool unplugOnCommand_ = false;
    std::uint32_t splitDelayMs_ = 0;
    Bytes heldPiece_;  // the serving thread's alone: the second piece, due at heldDueMs_
    std::uint64_t heldDueMs_ = 0;
    Bytes input_;  // the serving thread's alone
    unsigned blocksSent_ = 0;
    // The serving thread's alone: what its looks for the host's next block found.
    platform::LookRecord nextBlockLooks_;
};

}  // namespace sim
