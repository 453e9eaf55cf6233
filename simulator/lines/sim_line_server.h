// What the simulated lines' servers share: the reader, the listening socket at the line's path,
// the wake-up descriptor and the serving thread. A line derives from it, serves its own messages
// in Serve and calls StopServing first in its destructor (the thread runs the derived Serve).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "simulator/core/sim_reader.h"

namespace sim {

class SimLineServer {
public:
    const std::string& Problem() const { return problem_; }

protected:
    SimLineServer(std::unique_ptr<SimReader> reader, std::filesystem::path path);
    ~SimLineServer();
    SimLineServer(const SimLineServer&) = delete;
    SimLineServer& operator=(const SimLineServer&) = delete;

    // Listens at the path with `mode` and starts the serving thread; false when the socket cannot
    // be made (Problem() names another user's file in its place).
    bool StartServing(unsigned mode, const std::string& note);
    void StopServing();
    void Wake();
    // Empties the wake-up descriptor after a poll saw it.
    void DrainWake();
    // How long the serving thread may sleep: until the reader's next due time or `alsoDue`, at most 1 s.
    int PollTimeout(std::optional<std::uint64_t> alsoDue = std::nullopt) const;
    virtual void Serve(std::stop_token stop) = 0;

    std::unique_ptr<SimReader> reader_;
    std::filesystem::path path_;
    std::string problem_;
    platform::UniqueFd listen_, wake_;

private:
    std::atomic<std::thread::id> servingThread_{};
    std::jthread thread_;
};

}  // namespace sim
