// The I/O manager in the host: device channels handed over by processes (served on the kernel's
// workers, never on the loop), the kernel control requests of tools and tests, host plug-ins, and
// the object manager's named events lent to drivers. A process that goes takes its device files
// with it (its requests are cancelled, its files cleaned up and closed).
#pragma once

#include <memory>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/library.h"
#include "platform/kernel/host_plugin.h"
#include "platform/kernel/io_manager.h"
#include "syshost/host.h"
#include "syshost/host_service.h"

namespace syshost {

class ObjectManager;

class DeviceService : public HostService, public kernel::HostPluginContext, public kernel::NamedEventProvider {
public:
    DeviceService() = default;
    ~DeviceService() override;
    void Attach(Host& host) override;
    void OnPeerGone(Peer& peer) override;

    // The I/O manager (the smart-card resource manager opens readers in it).
    kernel::IoManager& Io() { return *io_; }
    // Runs `stop` before the I/O manager goes (users of its files close them there).
    void BeforeKernelStops(std::function<void()> stop) { beforeStop_.push_back(std::move(stop)); }

    // kernel::HostPluginContext
    std::string RootFolder() const override;
    void Log(const std::string& line) override;
    std::uint32_t PlugUsbDevice(std::shared_ptr<kernel::usb::UsbDeviceBackend> device) override;
    bool UnplugUsbDevice(std::uint32_t port) override;
    bool InjectUsbFault(std::uint32_t port, const kernel::usb::Fault& fault) override;
    void NoteUse(bool holding) override;

    // kernel::NamedEventProvider (called on kernel threads; the object manager lives on the loop)
    bool Open(const std::string& name, bool notification, Shared& out) override;
    void Release(std::uint64_t id) override;

private:
    RequestResult OpenChannel(RequestContext& context);
    RequestResult Control(RequestContext& context);
    Reply RunControl(KernelControlOp op, const std::string& text, std::uint32_t a, std::uint32_t b);
    std::uint32_t LoadPlugin(const std::string& name);

    Host* host_ = nullptr;
    std::unique_ptr<kernel::IoManager> io_;
    // The channels of the processes, served by the kernel's workers as their messages come (no
    // thread waits on an idle one). Each counts as a descriptor of its user; they end with their
    // process.
    static constexpr std::size_t kMaxChannelsPerProcess = 128;
    struct WatchedChannel {
        PeerId process = 0;
        uid_t uid = 0;
        std::uint32_t descriptors = 0;
        std::weak_ptr<kernel::ReplySink> channel;  // held by its watch and its requests in flight
    };
    // Starts serving a channel on the workers; false (with the user's quota error) when the user may
    // hold no more.
    std::uint32_t Watch(std::shared_ptr<kernel::ReplySink> channel, int fd, const Peer& peer, std::uint32_t descriptors);
    void ChannelEnded(std::uint64_t id);
    std::mutex channelMutex_;
    std::unordered_map<std::uint64_t, WatchedChannel> channels_;
    std::uint64_t nextChannel_ = 1;
    std::mutex pluginMutex_;
    struct Plugin {
        std::string name;
        platform::Library library;
        KvHostPluginStopFn stop = nullptr;
    };
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::vector<std::function<void()>> beforeStop_;
};

}  // namespace syshost
