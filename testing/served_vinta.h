// A simulated vinta with a card in it, served by the PC/SC service installed in a root, and an
// application's context and shared T=1 connection to it: the set-up of the service's tests that
// go through the smart-card API, of the bridge's tests and of the service-road benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/scard/winscard.h"
#include "testing/installed_card_service.h"
#include "testing/sim_usb_root.h"

namespace testing_support {

class ServedVinta {
public:
    // The vinta's PC/SC name (the first simulated USB reader is on port 52).
    static constexpr const char* kDeviceName = "VARNOX Kavira pinpad/vinta USB 52";

    // `root`: the root the service is installed in (KAVIRA_ROOT); `programs`: the folder of the built
    // programs and libraries (empty: this program's own folder).
    explicit ServedVinta(std::filesystem::path root, std::filesystem::path programs = {});
    // Disconnects, releases the context and stops the service.
    ~ServedVinta();
    ServedVinta(const ServedVinta&) = delete;
    ServedVinta& operator=(const ServedVinta&) = delete;

    // PlugReader with a processor card, then StartService with `settings`.
    bool Start(const std::vector<std::pair<const char*, DWORD>>& settings = {});
    // Starts the simulator, plugs the reader (a vinta unless `model` says otherwise) and puts the
    // card in: `card` as kvsim names it ("processor", "signature", ...), `secret` its options or PIN.
    // False with Error().
    bool PlugReader(const std::string& card = "processor", const std::string& secret = "",
                    const std::string& model = "vinta");
    // Makes the root with the suite's set-up program (once; StartService does it when not done). False
    // with Error().
    bool Install();
    // Installs the service, writes `settings` to its product key and starts it. False with Error().
    bool StartService(const std::vector<std::pair<const char*, DWORD>>& settings = {});
    // Connects shared with T=1 to the reader once the service serves it and `ready` (when given)
    // agrees, within `bound`; the context is established first when there is none. False with
    // Error() and the tail of the reader's service log.
    bool Connect(const std::function<bool(SCARDCONTEXT)>& ready = {},
                 std::chrono::milliseconds bound = std::chrono::seconds(60));
    // The application's context (established on the first call); 0 when it could not be.
    SCARDCONTEXT Context();
    // Leaves the card as it is and closes the connection.
    void Disconnect();
    // Disconnect, the context released, the service stopped.
    void Stop();

    SimUsbRoot& Sim() { return sim_; }
    InstalledCardService& Service() { return service_; }
    std::uint32_t Reader() const { return reader_; }
    SCARDHANDLE Card() const { return card_; }
    DWORD Protocol() const { return protocol_; }
    // The service's log of the reader's thread, for failure messages.
    std::string ServiceLog(std::size_t tail = 6000) const { return service_.Log("PC-SC USB01", tail); }
    const std::string& Error() const { return error_; }

private:
    SimUsbRoot sim_;
    InstalledCardService service_;
    std::uint32_t reader_ = 0;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
    std::string error_;
};

}  // namespace testing_support
