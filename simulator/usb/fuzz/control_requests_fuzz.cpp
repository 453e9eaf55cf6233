// Fuzz target for the simulator's control requests as the host's simulator reads them: each line of
// the input is one request (plug, unplug, list, insert, remove, keys, pin, display, fault, log,
// models) to readers on a stand-in bus. Every reply starts with "OK" or "ERR", and once every reader
// is unplugged the bus holds none.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "simulator/usb/sim_host.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

class StandInBus : public sim::usb::SimBus {
public:
    std::uint32_t Plug(const std::shared_ptr<sim::usb::SimUsbDevice>& device) override {
        std::lock_guard lock(mutex_);
        if (ports_.size() >= 4) return 0;
        ports_[next_] = device;
        return next_++;
    }
    void Unplug(std::uint32_t port) override {
        std::lock_guard lock(mutex_);
        ports_.erase(port);
    }
    std::size_t Plugged() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<sim::usb::SimUsbDevice>> ports_;
    std::uint32_t next_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    StandInBus bus;
    {
        sim::usb::SimHost host(bus);
        int lines = 0;
        while (!text.empty() && lines++ < 32) {
            std::size_t end = text.find('\n');
            std::string request(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            std::string reply = host.Handle(request);
            FUZZ_CHECK(reply.rfind("OK", 0) == 0 || reply.rfind("ERR", 0) == 0);
        }
    }
    FUZZ_CHECK(bus.Plugged() == 0);
    return 0;
}
