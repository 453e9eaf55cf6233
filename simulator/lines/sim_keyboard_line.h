// A keyboard reader on its line: the reader's firmware without the block protocol, served on the
// SEQPACKET socket "<root>/dev/KBRDR" (open to every local user, as a keyboard is). One exchange
// runs at a time; a watch connection hears the slot's state and every card change at once. The
// keys are the keyboard's own: the control presses them, and the reader reports none to the host.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "simulator/core/sim_line_reader.h"
#include "simulator/lines/sim_line_server.h"

namespace sim {

class SimKeyboardLine final : public SimLineReader, private SimLineServer {
public:
    SimKeyboardLine(const ReaderModel& model, std::filesystem::path socketPath);
    ~SimKeyboardLine() override;
    SimKeyboardLine(const SimKeyboardLine&) = delete;
    SimKeyboardLine& operator=(const SimKeyboardLine&) = delete;

    // False when the socket cannot be made; Problem() then names another user's file in its place.
    bool Start();
    using SimLineServer::Problem;

    SimReader& Reader() override { return *reader_; }
    std::string Where() const override;
    // Line faults: "silence" (exchanges are taken and never answered) and "speak"; any other goes
    // to the reader.
    bool ScriptFault(const std::string& fault) override;

private:
    struct Client {
        platform::UniqueFd fd;
        bool watching = false;
    };

    void Serve(std::stop_token stop) override;
    void TakeMessage(Client& client);
    // Sends what the reader has ready: card changes to the watchers, an answer to the waiting
    // host (or nowhere, when `answers` is false).
    void Flush(bool answers);
    void Drop(std::size_t index);

    std::atomic<bool> silent_{false};
    std::vector<Client> clients_;  // the serving thread's alone
    int waiting_ = -1;             // the client whose exchange runs (-2: it hung up)
};

}  // namespace sim
