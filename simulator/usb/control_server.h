// The simulator's control socket inside the system host: a SEQPACKET socket in the root
// ("kvsim.sock") that takes one request per message and answers it. Only the host's own user and
// the root's privileged users are served, checked by the peer's credentials. One thread accepts
// and serves; a client that sends nothing in time is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace sim::control {

class ControlServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    // Listens at the path (mode 0666; a stale socket of the host's user there is replaced, anything
    // else is left and refused); false from Start when it cannot.
    ControlServer(std::filesystem::path path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool Start();
    void Stop();
    // Why Start refused the socket's place (another user's file there); empty otherwise.
    const std::string& Problem() const { return problem_; }

    // Whom the server serves: the host's own user and the root's privileged users.
    static bool PeerAllowed(std::uint32_t uid);

private:
    void Serve(std::stop_token stop);
    void ServeClient(int fd);

    std::filesystem::path path_;
    Handler handler_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::jthread thread_;
    std::string problem_;
    bool bound_ = false;
};

}  // namespace sim::control
