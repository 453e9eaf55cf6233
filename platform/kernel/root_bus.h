// Root-enumerated devices: the instances the registry lists under Enum\Root (a bus enumerator, for
// one), each a physical device object of the kernel's own root bus, made when the host starts (or
// is asked to look again) and started as any arriving device is. Not a bus drivers could extend.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/kernel/kernel_internal.h"

// The host links these (its C++ interface of the kernel library).
#pragma GCC visibility push(default)
namespace kernel {

class IoManager;

class RootBus {
public:
    explicit RootBus(IoManager& io);

    // Makes a device for every instance key under Enum\Root that has none yet ("ROOT\<name>\<nnnn>",
    // its hardware identifier the first of the key's HardwareID or else "ROOT\<name>"); how many.
    std::uint32_t Enumerate();
    // A device taken off the machine: its instance may be made again.
    void Forget(const std::string& instance);

private:
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    bool Add(const std::string& name, const std::string& instance);

    IoManager& io_;
    PDRIVER_OBJECT driver_;
    std::mutex mutex_;
    std::set<std::string> instances_;  // upper-cased instance paths made so far
    std::uint32_t counter_ = 0;
};

}  // namespace kernel
#pragma GCC visibility pop
