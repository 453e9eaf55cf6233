// The simulated readers of one root, as the system host holds them: plugged into the kernel's USB
// stack through a bus, numbered from 1 in the order they were plugged, and driven by the text
// requests of the control socket (plug, unplug, list, insert, remove, keys, pin, display, fault,
// power, log, models). Readers of the other lines (keyboard, parallel port) come from a factory
// and share the numbering. The requests' reply texts start with "OK" or "ERR".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simulator/core/sim_line_reader.h"
#include "simulator/usb/sim_usb_device.h"

namespace sim::usb {

// Where the readers are plugged: the kernel's root hub in the host, a test's stand-in elsewhere.
class SimBus {
public:
    virtual ~SimBus() = default;
    // The port (1 and up), 0 when none is free.
    virtual std::uint32_t Plug(const std::shared_ptr<SimUsbDevice>& device) = 0;
    virtual void Unplug(std::uint32_t port) = 0;
};

class SimHost {
public:
    // Makes the reader of a model of another line, or nullptr with the reason in `error`.
    using LineFactory = std::function<std::unique_ptr<SimLineReader>(const ReaderModel&, std::string& error)>;

    explicit SimHost(SimBus& bus, LineFactory lines = {});
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    std::string Handle(const std::string& request);

    // The reader plugged with that number, for in-process callers; nullptr when none.
    std::shared_ptr<SimUsbDevice> Reader(std::uint32_t id);
    std::shared_ptr<SimLineReader> LineReader(std::uint32_t id);
    void UnplugAll();
    // Whether a reader is plugged or is to come back (restarting after a firmware update).
    bool HoldsReaders();
    // A reader that restarts after a firmware update is off the bus this long (simulator clock).
    static constexpr std::uint64_t kRestartMs = 30000;
    // How many readers that left can be plugged again (replug).
    static constexpr std::size_t kReadersKept = 32;
    // How many readers that left are kept for a replug now.
    std::size_t ReadersKept();

private:
    struct Plugged {
        std::uint32_t port = 0;
        std::shared_ptr<SimUsbDevice> device;
        std::shared_ptr<SimLineReader> line;  // instead of the device, for the other lines
        SimReader& Reader() const { return device ? device->Reader() : line->Reader(); }
        const ReaderModel& Model() const { return Reader().Model(); }
    };

    // `memory`: the module memory the reader starts with (a replug), else the factory's.
    std::string Plug(const std::string& model, const ModuleMemory* memory = nullptr);
    // Puts a USB reader of the model on the bus under the id (with the module memory, when given).
    std::string PlugDevice(const ReaderModel& model, std::uint32_t id, const ModuleMemory* memory = nullptr);
    // The reader left the bus; one whose loader took a new image comes back with it later.
    void ScheduleRestart(std::uint32_t id, const std::shared_ptr<SimUsbDevice>& device);
    void RunRestarts(std::stop_token stop);
    std::uint64_t SimNowMs() const;
    std::string Unplug(std::uint32_t id);
    std::string List();
    // A reader that left (unplugged, or by a fault) plugged again with the memory it kept.
    std::string Replug(std::uint32_t id);
    // What a reader that left kept: its model and module memory, by its number; the last
    // kReadersKept readers to leave are kept, the earlier ones forgotten (their memory is up to
    // 256 KB each: a host that sees readers come and go for days would keep all of it).
    void Remember(std::uint32_t id, const SimReader& reader);

    SimBus& bus_;
    LineFactory lines_;
    std::mutex mutex_;
    std::map<std::uint32_t, Plugged> readers_;
    // Devices that left by themselves: their own clock thread told it, and must not end them (it would
    // wait for itself); the restart thread lets them go.
    std::vector<std::shared_ptr<SimUsbDevice>> retired_;
    // Devices that left by themselves and are still telling the host (it waits for them at its end).
    int leaving_ = 0;
    std::condition_variable toldLeaving_;
    struct Left {
        std::string model;
        ModuleMemory memory;
    };
    std::map<std::uint32_t, Left> left_;
    std::deque<std::uint32_t> leftOrder_;  // the numbers of left_, the last to leave at the back
    std::uint32_t nextId_ = 1;
    struct Restart {
        ReaderModel model;
        std::uint64_t dueMs = 0;
    };
    std::map<std::uint32_t, Restart> restarts_;
    // What "advance" added to the platform clock: the simulator's clock runs ahead by this much.
    std::uint64_t advancedMs_ = 0;
    std::condition_variable_any restartWake_;
    std::jthread restarter_;
};

}  // namespace sim::usb
