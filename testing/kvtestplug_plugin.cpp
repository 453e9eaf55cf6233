// A host plug-in for the kernel's tests: on start it puts one scripted USB device (vendor 0x4E2B,
// product 0x0300) on a port of the host's USB stack, and takes it off again when the host ends.
#include <memory>

#include "platform/kernel/host_plugin.h"
#include "testing/scripted_usb_device.h"

namespace {
kernel::HostPluginContext* g_context = nullptr;
std::uint32_t g_port = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) int KvHostPluginStart(kernel::HostPluginContext* context) {
    g_context = context;
    g_port = context->PlugUsbDevice(std::make_shared<testing_support::ScriptedUsbDevice>(0x4E2B, 0x0300, "Reader"));
    context->Log("test plug-in: device on port " + std::to_string(g_port));
    return g_port != 0 ? 0 : 1;
}

extern "C" __attribute__((visibility("default"))) void KvHostPluginStop() {
    if (g_context != nullptr && g_port != 0) g_context->UnplugUsbDevice(g_port);
    g_port = 0;
}
