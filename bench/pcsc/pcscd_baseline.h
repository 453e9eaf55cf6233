// The PC/SC baseline a Linux user would compare with: a private pcscd serving one reader of the
// benchmarks' own IFD handler (bench/pcsc/echo_ifd.c, which answers at once), reached through
// libpcsclite. The daemon runs in this process's own mount namespace with a tmpfs over /run/pcscd, so
// the machine's own pcscd and its socket are untouched; it needs root. libpcsclite is loaded by itself
// (RTLD_LOCAL) and no type of it shows here, so the suite's own smart-card names can live beside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

class PcscdBaseline {
public:
    PcscdBaseline() = default;
    ~PcscdBaseline();  // disconnects and stops the daemon
    PcscdBaseline(const PcscdBaseline&) = delete;
    PcscdBaseline& operator=(const PcscdBaseline&) = delete;

    // Moves this process into its own mount namespace, starts pcscd there with `handler` (the IFD
    // handler's absolute path) as its one reader and connects to it: shared with T=1 for Transmit,
    // direct for Control. Call before the process starts threads. False with Why() when the baseline
    // cannot run here (not root, no namespaces, pcscd missing or not answering).
    bool Start(const std::string& handler);
    const std::string& Why() const { return why_; }

    // One round trip each; false on any error (the daemon's code in Why()).
    bool Control(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* got);
    bool Transmit(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* got);

private:
    struct Api;
    bool Fail(const std::string& why);
    bool WaitForReader(std::string* reader);
    void Stop();

    Api* api_ = nullptr;
    std::string why_;
    std::string folder_;  // the reader configuration and the daemon's log
    pid_t daemon_ = -1;
    long context_ = 0;
    long shared_ = 0;
    long direct_ = 0;
};

}  // namespace bench
