// A pcscd of the caller's own, beside (never instead of) the machine's: this process enters a mount
// namespace whose /run/pcscd is a tmpfs of its own (as root; otherwise a user namespace too, which
// maps the caller's uid and gid to themselves), then starts pcscd there with the readers given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pcscbridge {

// Moves this process (before it starts any thread) into the private namespaces. False with `why`
// when neither root nor user namespaces allow it here.
bool EnterPrivateRunFolder(std::string* why);

// One reader line of pcscd's configuration.
struct PcscdReader {
    std::string friendlyName;
    std::string deviceName;
    std::string library;  // the IFD handler's absolute path
};

class PrivatePcscd {
public:
    PrivatePcscd() = default;
    ~PrivatePcscd();  // stops the daemon (bounded) and removes its folder
    PrivatePcscd(const PrivatePcscd&) = delete;
    PrivatePcscd& operator=(const PrivatePcscd&) = delete;

    // Writes the configuration, starts pcscd (its output to its log, killed with this process) with
    // `environment` added to its own, and waits until it lists all the readers. Call after
    // EnterPrivateRunFolder. False with Why().
    // `log`: where the daemon's output goes (empty: a file in its own folder, gone with it).
    bool Start(const std::vector<PcscdReader>& readers, const std::vector<std::string>& environment = {},
               const std::string& log = {}, std::chrono::milliseconds bound = std::chrono::seconds(20));
    void Stop();
    pid_t Pid() const { return daemon_; }
    const std::string& Why() const { return why_; }
    // The daemon's log, at most its last `tail` characters.
    std::string Log(std::size_t tail = 4000) const;

private:
    bool Fail(const std::string& why);

    std::string folder_;  // the configuration (and the log unless given)
    std::string log_;
    pid_t daemon_ = -1;
    std::string why_;
};

}  // namespace pcscbridge
