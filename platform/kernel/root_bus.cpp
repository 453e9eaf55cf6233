/*
 * Turns the registry keys two levels below the Root enumeration key into device objects and
 * answers the PnP requests sent to them. Enumerate collects name and number pairs; Add claims each
 * instance path in instances_, creates the device and passes it to the PnP manager's Arrive. That
 * claim keeps a repeated Enumerate from making a device twice, and a removal for good gives it
 * back through Forget. mutex_ covers instances_ and counter_ and is not held during calls into the
 * I/O or PnP manager.
 */
#include "platform/kernel/root_bus.h"

#include <cstdio>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/kernel/bus_pdo.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/registry/registry.h"

namespace kernel {
namespace {

constexpr const char* kRootKey = "SYSTEM\\CurrentControlSet\\Enum\\Root";

// Counts the index up until the enumeration fails; an error ends the list just as the last key
// does, so the result may be short but never fails.
std::vector<std::string> SubkeysOf(HKEY key) {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[256];
        // Set anew on each round, because the call replaces the buffer size with the length of the
        // name it found.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

// The strings of the instance key's HardwareID (REG_MULTI_SZ or REG_SZ); empty when none.
std::vector<std::string> HardwareIds(const std::string& instanceKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, instanceKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    DWORD type = 0;
    std::vector<BYTE> value;
    LSTATUS result = platform::QueryRegistryValue(key, "HardwareID", type, value);
    // Closed before the result is looked at, so that no return path leaves the key open.
    RegCloseKey(key);
    std::vector<std::string> ids;
    if (result != ERROR_SUCCESS || (type != REG_MULTI_SZ && type != REG_SZ)) return ids;
    const char* text = reinterpret_cast<const char*>(value.data());
    std::size_t at = 0;
    // A multi-string is a run of null-ended texts closed by an empty one: in "A\0BC\0\0" the texts
    // start at 0 and 2, and the null at 5 ends the loop. The size checks cover a value stored
    // without its closing nulls.
    while (at < value.size() && text[at] != '\0') {
        std::size_t end = at;
        while (end < value.size() && text[end] != '\0') ++end;
        ids.emplace_back(text + at, end - at);
        if (type == REG_SZ) break;
        at = end + 1;
    }
    return ids;
}

}  // namespace

RootBus::RootBus(IoManager& io) : io_(io) {
    driver_ = io.CreateInternalDriver("root");
    driver_->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver_->MajorFunction[IRP_MJ_POWER] = DispatchBusPdoPower;
    driver_->MajorFunction[IRP_MJ_CREATE] = DispatchBusPdoOther;
    driver_->MajorFunction[IRP_MJ_CLOSE] = DispatchBusPdoOther;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchBusPdoOther;
    driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchBusPdoOther;
}

std::uint32_t RootBus::Enumerate() {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRootKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return 0;
    // The whole list is gathered and the keys are closed before the first device is made, so
    // starting a device cannot disturb the enumeration.
    std::vector<std::pair<std::string, std::string>> found;  // name, instance number
    for (const std::string& name : SubkeysOf(root)) {
        HKEY device = nullptr;
        if (RegOpenKeyExA(root, name.c_str(), 0, KEY_READ, &device) != ERROR_SUCCESS) continue;
        for (const std::string& number : SubkeysOf(device)) found.emplace_back(name, number);
        RegCloseKey(device);
    }
    RegCloseKey(root);
    std::uint32_t made = 0;
    for (auto& [name, number] : found)
        if (Add(name, number)) ++made;
    return made;
}

void RootBus::Forget(const std::string& instance) {
    std::lock_guard lock(mutex_);
    // Folded as Add folds it, since registry key names ignore case and the spelling may differ.
    instances_.erase(platform::ToUpperCase(instance));
}

bool RootBus::Add(const std::string& name, const std::string& number) {
    const std::string instance = "ROOT\\" + name + "\\" + number;
    char pdoName[64];
    {
        std::lock_guard lock(mutex_);
        // Looking up and claiming are one step under the lock, so two enumerations at once cannot
        // both make the same instance.
        if (!instances_.insert(platform::ToUpperCase(instance)).second) return false;
        std::snprintf(pdoName, sizeof pdoName, "\\Device\\RootDevice-%u", counter_++);
    }
    std::vector<std::string> hardwareIds = HardwareIds(std::string(kRootKey) + "\\" + name + "\\" + number);
    // Without a HardwareID value, an instance ROOT\BUS\0000 is identified as ROOT\BUS. This also
    // makes sure that front() below has an element.
    if (hardwareIds.empty()) hardwareIds.push_back("ROOT\\" + name);
    // Refers into the vector, so hardwareIds must not change from here until Arrive has returned.
    const std::string& hardwareId = hardwareIds.front();
    std::u16string wide = ToWide(pdoName);
    UNICODE_STRING unicode{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(io_.CreateDevice(driver_, 0, &unicode, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo))) {
        io_.Log("root device " + instance + ": no device object");
        return false;
    }
    // The flags have to be final before Arrive, which brings the device into use.
    pdo->Flags = (pdo->Flags & ~DO_DEVICE_INITIALIZING) | DO_POWER_PAGABLE;
    io_.Log("root device " + instance + " (" + hardwareId + ")");
    io_.Pnp().Arrive(pdo, hardwareId, instance, nullptr, hardwareIds);
    return true;
}

NTSTATUS RootBus::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Minor functions not handled below are completed with the status the request came with, as
    // PnP expects of a bus driver that does not know a request.
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            // Checked before anything is written, so that a structure of an older, smaller layout
            // is not overrun.
            if (caps == nullptr || caps->Version < 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            SetBusPdoPowerStates(caps);
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_REMOVE_DEVICE: {
            // A root device goes for good only when it is taken off the machine (or the host ends);
            // otherwise it stays for a later start.
            DeviceNode* node = PnpManager::NodeOf(device);
            bool gone = node == nullptr || IoManager::Current()->Pnp().Gone(node);
            // Removal completes the request here and returns, because the device may be deleted
            // only after that; going on to the common end would complete the request a second
            // time.
            irp->IoStatus.Status = STATUS_SUCCESS;
            IofCompleteRequest(irp, IO_NO_INCREMENT);
            if (gone) {
                // Taken off the machine: a device made again under its instance key is a new one.
                if (node != nullptr) IoManager::Current()->Root().Forget(node->instance);
                IoDeleteDevice(device);
            }
            return STATUS_SUCCESS;
        }
        default:
            break;
    }
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace kernel
