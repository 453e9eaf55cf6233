// The PC/SC baseline a Linux user would compare with: a private pcscd serving one reader of the
// benchmarks' own IFD handler (bench/pcsc/echo_ifd.c, which answers at once), reached through
// libpcsclite. Its card is there while the baseline's presence file exists (made at the start), so
// that an insertion can be timed through pcscd as well. The daemon is the bridge's private pcscd (pcscbridge/private_pcscd.h): its own
// namespaces, so the machine's pcscd and its socket are untouched. No type of libpcsclite shows here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pcscbridge/pcsclite_client.h"
#include "pcscbridge/private_pcscd.h"

namespace bench {

class PcscdBaseline {
public:
    PcscdBaseline() = default;
    ~PcscdBaseline() = default;  // the client disconnects, then the daemon stops, then the presence file goes
    PcscdBaseline(const PcscdBaseline&) = delete;
    PcscdBaseline& operator=(const PcscdBaseline&) = delete;

    // Moves this process into the private namespaces, starts pcscd there with `handler` (the IFD
    // handler's absolute path) as its one reader and connects to it: shared with T=1 for Transmit,
    // direct for Control. Call before the process starts threads. False with Why() when the baseline
    // cannot run here (no namespaces, pcscd missing or not answering).
    bool Start(const std::string& handler);
    const std::string& Why() const { return why_; }
    // The daemon's process (for counting its wake-ups); -1 when it does not run.
    pid_t DaemonPid() const { return daemon_.Pid(); }

    // One round trip each; false on any error (the daemon's code in Why()).
    bool Control(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* got);
    bool Transmit(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* got);

    // Puts the card in (or takes it out): the handler's presence file is made (or removed).
    bool SetCardPresent(bool present);
    // Waits up to `timeoutMs` until pcscd reports the card there (or not), as SCardGetStatusChange
    // tells a program.
    bool WaitForCard(bool present, uint32_t timeoutMs);

private:
    bool Fail(const std::string& why);

    struct PresenceFolder {
        std::string path;
        ~PresenceFolder();  // removes the folder and the file in it
    };
    PresenceFolder folder_;  // first, so that it goes last
    std::string presenceFile_;
    std::string reader_;
    pcscbridge::PrivatePcscd daemon_;
    pcscbridge::PcscLiteClient client_;  // goes before the daemon
    std::string why_;
    std::uintptr_t shared_ = 0;
    std::uintptr_t direct_ = 0;
};

}  // namespace bench
