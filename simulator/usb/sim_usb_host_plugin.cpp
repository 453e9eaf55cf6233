// The simulator as a plug-in of the system host ("kvsimusb.dll"): its USB readers go on the kernel's
// root hub, the keyboard and parallel-port lines and its control socket into the root.
#include <memory>
#include <mutex>

#include "platform/kernel/host_plugin.h"
#include "simulator/control/control_protocol.h"
#include "simulator/lines/line_factory.h"
#include "simulator/usb/control_server.h"
#include "simulator/usb/sim_host.h"
#include "simulator/usb/sim_usb_backend.h"

namespace {

class KernelBus final : public sim::usb::SimBus {
public:
    explicit KernelBus(kernel::HostPluginContext& context) : context_(&context) {}
    std::uint32_t Plug(const std::shared_ptr<sim::usb::SimUsbDevice>& device) override {
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) return 0;
        return context_->PlugUsbDevice(std::make_shared<sim::usb::SimUsbBackend>(device));
    }
    void Unplug(std::uint32_t port) override {
        std::lock_guard lock(mutex_);
        if (context_ != nullptr) context_->UnplugUsbDevice(port);
    }
    // The context is no longer ours to call (the plug-in goes without Stop); a call into it that
    // runs now ends first.
    void Detach() {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }

private:
    std::mutex mutex_;
    kernel::HostPluginContext* context_;
};

struct Plugin {
    explicit Plugin(kernel::HostPluginContext& context)
        : bus(context),
          host(bus,
               [root = std::filesystem::path(context.RootFolder())](const sim::ReaderModel& model, std::string& error)
                   -> std::unique_ptr<sim::SimLineReader> { return sim::MakeLineReader(root, model, error); }),
          server(std::filesystem::path(context.RootFolder()) / sim::control::kSocketName,
                 [this, &context](const std::string& request) {
                     std::string reply = host.Handle(request);
                     // A control request is use of the host, and a plugged reader keeps it: the host
                     // idling out would take the readers with it. Told under a lock from the state
                     // after the request, so the last word is the present state.
                     std::lock_guard lock(useMutex);
                     context.NoteUse(host.HoldsReaders());
                     return reply;
                 }) {}
    std::mutex useMutex;
    KernelBus bus;
    sim::usb::SimHost host;
    sim::control::ControlServer server;
};

// A plug-in unloaded without Stop (its host ended without calling it) leaves the context alone:
// the context may be gone already.
struct Holder {
    ~Holder() {
        if (!plugin) return;
        plugin->server.Stop();
        plugin->bus.Detach();
    }
    std::unique_ptr<Plugin> plugin;
};

std::mutex g_mutex;
Holder g_plugin;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int KvHostPluginStart(kernel::HostPluginContext* context) {
    std::lock_guard lock(g_mutex);
    if (!context) return 1;
    if (g_plugin.plugin) return 0;
    auto plugin = std::make_unique<Plugin>(*context);
    if (!plugin->server.Start()) {
        const std::string& problem = plugin->server.Problem();
        context->Log("kvsim: the control socket cannot be opened" + (problem.empty() ? "" : ": refused " + problem));
        return 1;
    }
    context->Log("kvsim: reader simulator started");
    g_plugin.plugin = std::move(plugin);
    return 0;
}

__attribute__((visibility("default"))) void KvHostPluginStop() {
    std::unique_ptr<Plugin> plugin;
    {
        std::lock_guard lock(g_mutex);
        plugin = std::move(g_plugin.plugin);
    }
    if (!plugin) return;
    plugin->server.Stop();
    plugin->host.UnplugAll();
}

}  // extern "C"
