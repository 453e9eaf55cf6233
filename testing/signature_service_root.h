// A root whose PC/SC service serves a simulated vinta with a signature card, set up as an installed
// signature workplace: ZKA_SIG_HOME at C:\zka and the install folder holding the signature API, the
// reader selection, the info keeper and the CT-API library. Shared by the signature tests, the demo's
// signing step and the benchmark; the root itself is the caller's (KAVIRA_ROOT, its user privileged).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/served_vinta.h"

namespace testing_support {

class SignatureServiceRoot {
public:
    // `programs`: the folder of the built programs and libraries (empty: this program's own folder).
    explicit SignatureServiceRoot(std::filesystem::path root, std::filesystem::path programs = {});
    ~SignatureServiceRoot();
    SignatureServiceRoot(const SignatureServiceRoot&) = delete;
    SignatureServiceRoot& operator=(const SignatureServiceRoot&) = delete;

    // Plugs the reader (a vinta unless `model` says otherwise), inserts a signature card with
    // `cardOptions` (kvsim's "pin=... sigs=..."), installs the suite's signature files, starts the
    // service and waits (bounded) until it lists the reader. False with Error() when a step failed.
    bool Start(const std::string& cardOptions = "", const std::string& model = "vinta");
    // The two halves of Start: the reader with its card, and the rest (for a root whose reader is
    // plugged already, StartService alone); `settings` go to the service's product key (its log
    // switch "Protocol" is 3 unless given).
    bool PlugReader(const std::string& cardOptions, const std::string& model = "vinta");
    bool StartService(const std::vector<std::pair<const char*, DWORD>>& settings = {});
    // Stops the service (the destructor does too).
    void Stop();

    // A PC/SC name of the reader as the smart-card API lists it (its device name; the service adds
    // its friendly name later).
    const std::string& PcscName() const { return pcscName_; }
    // The simulator's number of the reader.
    std::uint32_t Reader() const { return vinta_.Reader(); }
    SimUsbRoot& Sim() { return vinta_.Sim(); }
    InstalledCardService& Service() { return vinta_.Service(); }
    // ZKA_SIG_HOME as the API reads it, and the folder it names.
    static constexpr const char* kHome = "C:\\zka";
    std::filesystem::path HomeFolder() const { return root_ / "c" / "zka"; }
    std::filesystem::path InstallFolder() const;
    // A program or library of the build copied into the install folder (kept when already there);
    // its path there, empty when the copy failed.
    std::filesystem::path Install(const std::string& file);
    // Waits (bounded) until the smart-card API reports the card in the reader (`present`) or not.
    bool WaitForCard(bool present);
    // Waits (bounded) until the reader starts a keypad entry after the last one this waited for; what
    // its display shows then, empty on time-out.
    std::string WaitForPinPrompt();
    // The service's logs (its "RQMGR:" lines included), each headed by its file name; at most the
    // last `tail` characters.
    std::string ServiceLog(std::size_t tail = 60000) const;

    const std::string& Error() const { return error_; }

private:
    std::filesystem::path root_;
    std::filesystem::path programs_;
    ServedVinta vinta_;
    std::string pcscName_;
    std::string lastEntry_;
    std::string error_;
};

}  // namespace testing_support
