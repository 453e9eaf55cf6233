/*
 * Turns each call into one text request, sent over a fresh connection to the control socket in the
 * root, and reads one text reply. Request does the socket work and words its own failures as "ERR
 * ..." like the simulator's, so Ok needs only the prefix to tell success and keeps a failed reply
 * in lastError_. Calls that return data then take the text after "OK" apart as a number, lines or
 * pairs. Request does not start the host; EnsureRunning does, so it comes first when the host may
 * not run.
 */
#include "simulator/control/sim_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/devices/kernel_control.h"
#include "simulator/control/control_protocol.h"

namespace sim::control {

namespace {

// Whether the connected socket's listener is the root's host: the root folder's owner, or root.
bool ListenerIsHost(int fd, const std::filesystem::path& root) {
    // For a connected Unix socket the kernel reports the credentials the peer had when it called
    // listen, not anything the peer says. If either lookup fails the answer is false, and Request
    // sends nothing.
    ucred peer{};
    socklen_t size = sizeof peer;
    struct stat folder {};
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || stat(root.c_str(), &folder) != 0)
        return false;
    return peer.uid == folder.st_uid || peer.uid == 0;
}

}  // namespace

SimControl::SimControl() : root_(platform::RootFolder()) {}
SimControl::SimControl(std::filesystem::path root) : root_(std::move(root)) {}

std::string SimControl::Request(const std::string& request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (root_ / kSocketName).string();
    // sun_path is a fixed array that must also hold the closing zero, which the copy of size() + 1
    // bytes brings along: with Linux's 108 bytes a path of 107 characters still fits.
    if (path.size() >= sizeof address.sun_path) return "ERR root path too long";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries: one send is one request and one recv takes one
    // reply, so the text needs no length or end mark.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return "ERR no simulator";
    // 10000 ms becomes 10 s and 0 µs. The limit holds for sending and receiving separately, so a
    // hanging simulator does not block the caller forever.
    timeval limit{kClientTimeoutMs / 1000, (kClientTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string reply = "ERR no simulator";
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // no simulator
    } else if (!ListenerIsHost(fd, root_)) {
        // A socket someone else put in the root never hears a request (keys, a PIN).
        reply = "ERR the control socket is not the system host's";
    } else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // One request per connection, told at once: the server, having answered, finds the
        // connection's end without sleeping until this side closes it.
        ::shutdown(fd, SHUT_WR);
        // A packet longer than the buffer would lose its tail, hence the protocol's largest size.
        // recv gives 0 when the peer closed without answering and -1 on an error or the timeout;
        // both become the same ERR reply.
        std::string buffer(kMaxMessage, '\0');
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        reply = n > 0 ? buffer.substr(0, static_cast<std::size_t>(n)) : "ERR no answer from the simulator";
    }
    close(fd);
    return reply;
}

// A success leaves lastError_ as it was, so its text is meaningful only after a call that failed.
bool SimControl::Ok(const std::string& reply) {
    if (reply.rfind("OK", 0) == 0) return true;
    lastError_ = reply;
    return false;
}

// Empty both for a failed request and for a reply with nothing after its first line; CardState,
// which must tell the two apart, checks Ok itself first.
std::vector<std::string> SimControl::Lines(const std::string& reply) {
    std::vector<std::string> lines;
    if (!Ok(reply)) return lines;
    std::istringstream in(reply);
    std::string line;
    std::getline(in, line);  // "OK"
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::optional<std::uint32_t> SimControl::Plug(const std::string& model) {
    std::string reply = Request("plug " + model);
    if (!Ok(reply)) return std::nullopt;
    // The number follows "OK ", so it starts at index 3: "OK 12" gives 12.
    return static_cast<std::uint32_t>(std::strtoul(reply.c_str() + 3, nullptr, 10));
}

bool SimControl::Unplug(std::uint32_t reader) { return Ok(Request("unplug " + std::to_string(reader))); }

std::optional<std::uint32_t> SimControl::Replug(std::uint32_t reader) {
    std::string reply = Request("replug " + std::to_string(reader));
    if (!Ok(reply)) return std::nullopt;
    return static_cast<std::uint32_t>(std::strtoul(reply.c_str() + 3, nullptr, 10));
}

std::optional<std::vector<std::string>> SimControl::Modules(std::uint32_t reader) {
    std::string reply = Request("modules " + std::to_string(reader));
    if (!Ok(reply)) return std::nullopt;
    std::vector<std::string> lines;
    // Splits by hand from the first newline on: "OK", "a" and "b" on three lines give "a" and "b".
    // Unlike in Lines, a newline at the reply's end adds an empty last entry.
    std::size_t at = reply.find('\n');
    while (at != std::string::npos) {
        const std::size_t end = reply.find('\n', at + 1);
        lines.push_back(reply.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
        at = end;
    }
    return lines;
}

bool SimControl::InsertCard(std::uint32_t reader, const std::string& kind, const std::string& secret) {
    return Ok(Request("insert " + std::to_string(reader) + " " + kind + (secret.empty() ? "" : " " + secret)));
}

std::optional<std::vector<std::string>> SimControl::CardState(std::uint32_t reader) {
    std::string reply = Request("card " + std::to_string(reader));
    if (!Ok(reply)) return std::nullopt;
    return Lines(reply);
}

bool SimControl::TimeOutDialogue(std::uint32_t reader) { return Ok(Request("timeout " + std::to_string(reader))); }

bool SimControl::DialogueRuns(std::uint32_t reader) { return Ok(Request("dialogue " + std::to_string(reader))); }

bool SimControl::RemoveCard(std::uint32_t reader) { return Ok(Request("remove " + std::to_string(reader))); }

bool SimControl::InsertCardInSlot(std::uint32_t reader, int slot, const std::string& kind) {
    return Ok(Request("insert " + std::to_string(reader) + "/" + std::to_string(slot) + " " + kind));
}

bool SimControl::RemoveCardFromSlot(std::uint32_t reader, int slot) {
    return Ok(Request("remove " + std::to_string(reader) + "/" + std::to_string(slot)));
}

bool SimControl::PressKeys(std::uint32_t reader, const std::string& keys) {
    return Ok(Request("keys " + std::to_string(reader) + " " + keys));
}

bool SimControl::TypePin(std::uint32_t reader, const std::string& pin) {
    return Ok(Request("pin " + std::to_string(reader) + " " + pin));
}

std::optional<std::array<std::string, 2>> SimControl::Display(std::uint32_t reader) {
    std::string reply = Request("display " + std::to_string(reader));
    if (!Ok(reply)) return std::nullopt;
    std::istringstream in(reply);
    std::array<std::string, 2> lines;
    std::string ok;
    std::getline(in, ok);
    std::getline(in, lines[0]);
    std::getline(in, lines[1]);
    return lines;
}

std::optional<std::map<std::string, int>> SimControl::Settings(std::uint32_t reader) {
    std::string reply = Request("settings " + std::to_string(reader));
    if (!Ok(reply)) return std::nullopt;
    std::istringstream in(reply);
    std::string line;
    // Drops the "OK" line, which would otherwise be read as the first name. The loop below ends at
    // the first pair whose value is not a number and keeps those before it.
    std::getline(in, line);
    std::map<std::string, int> values;
    std::string name;
    int value = 0;
    while (in >> name >> value) values[name] = value;
    return values;
}

bool SimControl::ScriptFault(std::uint32_t reader, const std::string& fault) {
    return Ok(Request("fault " + std::to_string(reader) + " " + fault));
}

bool SimControl::SetPower(std::uint32_t reader, const std::string& part, bool on) {
    return Ok(Request("power " + std::to_string(reader) + " " + part + (on ? " on" : " off")));
}

std::vector<std::string> SimControl::Log(std::uint32_t reader, std::size_t lines) {
    return Lines(Request("log " + std::to_string(reader) + " " + std::to_string(lines)));
}

std::vector<std::string> SimControl::List() { return Lines(Request("list")); }

bool SimControl::EnsureRunning() {
    // Asked without Ok, so that a failed first try, normal when the host does not run yet, leaves
    // nothing in lastError_.
    const std::string first = Request("list");
    if (first.rfind("OK", 0) == 0) return true;
    // The simulator runs and refuses this user; or it does not run, and its loading is refused.
    refused_ = first == "ERR access denied";
    // The simulator is the host's plug-in: loading it starts the host when it does not run.
    if (DWORD error = platform::client::LoadHostPlugin(kPluginName); error != 0) {
        refused_ = refused_ || error == ERROR_ACCESS_DENIED;
        lastError_ = "ERR the simulator plug-in does not load (error " + std::to_string(error) + ")";
        return false;
    }
    // A loaded plug-in does not yet prove that its socket answers this user, so the list is asked
    // for again and that reply decides.
    return Ok(Request("list"));
}

}  // namespace sim::control
