#include "platform/kernel/pnp_manager.h"

#include <algorithm>
#include <chrono>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/irp_internal.h"
#include "platform/registry/registry.h"

namespace kernel {
namespace {

// The service named for a device: the Enum key of its instance, else that of its hardware id.
std::string ServiceFor(const DeviceNode& node) {
    for (const std::string& id : {node.instance, node.hardwareId}) {
        HKEY key = nullptr;
        std::string path = "SYSTEM\\CurrentControlSet\\Enum\\" + id;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) continue;
        char service[256] = {};
        DWORD size = sizeof service - 1;
        DWORD type = 0;
        LSTATUS result = RegQueryValueExA(key, "Service", nullptr, &type, reinterpret_cast<BYTE*>(service), &size);
        RegCloseKey(key);
        if (result == ERROR_SUCCESS && type == REG_SZ && service[0] != 0) return service;
    }
    return {};
}

bool IsRootInstance(const std::string& instance) {
    return instance.size() > 5 && platform::EqualNoCase(instance.substr(0, 5), "ROOT\\");
}

}  // namespace

PnpManager::~PnpManager() = default;

DeviceNode* PnpManager::NodeOf(PDEVICE_OBJECT device) {
    while (device != nullptr && device->Private->node == nullptr) device = device->Private->attachedTo;
    return device != nullptr ? device->Private->node : nullptr;
}

void PnpManager::QueueFor(DeviceNode* node, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        CountWorkLocked(node);
    }
    QueueCounted(node, std::move(work));
}

void PnpManager::CountWorkLocked(DeviceNode* node) {
    ++busy_;
    ++node->queuedWork;
}

void PnpManager::QueueCounted(DeviceNode* node, std::function<void()> work) {
    io_.Workers().Queue([this, node, work = std::move(work)] {
        work();
        std::lock_guard lock(mutex_);
        // A node removed while this work was queued was kept for it: the last such work frees it,
        // unless files still count on it.
        if (--node->queuedWork == 0 && node->openFiles == 0)
            std::erase_if(retired_, [node](const std::unique_ptr<DeviceNode>& n) { return n.get() == node; });
        if (--busy_ == 0) idle_.notify_all();
    });
}

void PnpManager::WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
}

DeviceNode* PnpManager::Arrive(PDEVICE_OBJECT pdo, const std::string& hardwareId, const std::string& instance,
                               DeviceNode* parent, std::vector<std::string> hardwareIds) {
    auto node = std::make_unique<DeviceNode>();
    node->instance = instance;
    node->hardwareId = hardwareId;
    node->hardwareIds = hardwareIds.empty() ? std::vector<std::string>{hardwareId} : std::move(hardwareIds);
    node->pdo = pdo;
    node->parent = parent;
    DeviceNode* raw = node.get();
    pdo->Private->node = raw;
    // What its bus tells of it (its UI number, its address) is known before it is listed, as its
    // identifiers are: setup reads a present device's UI number at once. Asked again once its
    // drivers are on the stack.
    QueryCapabilities(raw);
    {
        std::lock_guard lock(mutex_);
        nodes_.push_back(std::move(node));
        CountWorkLocked(raw);
    }
    QueueCounted(raw, [this, raw] { StartNode(raw); });
    return raw;
}

NTSTATUS PnpManager::SendPnpTo(PDEVICE_OBJECT device, UCHAR minor, ULONG parameter, ULONG_PTR* information) {
    PDEVICE_OBJECT top = TopOfStack(device);
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::Internal);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (minor == IRP_MN_QUERY_DEVICE_RELATIONS)
        next->Parameters.QueryDeviceRelations.Type = static_cast<DEVICE_RELATION_TYPE>(parameter);
    if (minor == IRP_MN_QUERY_ID) next->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(parameter);
    NTSTATUS status = io_.SendAndWait(top, irp);
    *information = NT_SUCCESS(status) ? irp->IoStatus.Information : 0;
    FreeIrp(irp);
    return status;
}

bool PnpManager::QueryIds(PDEVICE_OBJECT pdo, std::vector<std::string>& hardwareIds, std::string& instance) {
    // Each answer is a pool string of the bus driver, freed here; the first string of the hardware
    // identifiers names the device, the instance identifier tells it from its siblings. The bus
    // answers the hardware identifiers as a multi-string (it validated its length when it made it).
    auto query = [&](BUS_QUERY_ID_TYPE type, std::vector<std::string>& out) {
        ULONG_PTR information = 0;
        if (!NT_SUCCESS(SendPnpTo(pdo, IRP_MN_QUERY_ID, type, &information)) || information == 0) return false;
        auto* text = reinterpret_cast<const char16_t*>(information);
        out.clear();
        for (;;) {
            std::u16string one(text);
            if (one.empty()) break;
            out.push_back(ToNarrow(one));
            if (type != BusQueryHardwareIDs) break;
            text += one.size() + 1;
        }
        ExFreePool(reinterpret_cast<PVOID>(information));
        return !out.empty();
    };
    std::vector<std::string> instanceId;
    if (!query(BusQueryHardwareIDs, hardwareIds) || !query(BusQueryInstanceID, instanceId)) return false;
    instance = hardwareIds.front() + "\\" + instanceId.front();
    return true;
}

bool PnpManager::Gone(DeviceNode* node) {
    std::lock_guard lock(mutex_);
    return node->gone;
}

void PnpManager::InvalidateRelations(PDEVICE_OBJECT pdo) {
    DeviceNode* node = NodeOf(pdo);
    if (node == nullptr) return;
    QueueFor(node, [this, node] { UpdateRelations(node); });
}

void PnpManager::UpdateRelations(DeviceNode* node) {
    // Under the operations lock from the question to the bus until the new children are known: a
    // second look at the same bus finds them known and reports none of them twice.
    std::lock_guard operation(operations_);
    std::vector<DeviceNode*> known;
    {
        std::lock_guard lock(mutex_);
        if (node->state == NodeState::Removed || node->gone) return;
        for (auto& n : nodes_)
            if (n->parent == node && !n->gone) known.push_back(n.get());
    }
    ULONG_PTR information = 0;
    NTSTATUS status = SendPnpTo(node->pdo, IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations, &information);
    if (!NT_SUCCESS(status) || information == 0) {
        io_.Log("device " + node->instance + ": no bus relations (" + std::to_string(status) + ")");
        return;
    }
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    std::vector<PDEVICE_OBJECT> reported(relations->Objects, relations->Objects + relations->Count);
    ExFreePool(relations);
    for (PDEVICE_OBJECT child : reported) {
        if (child == nullptr) continue;
        if (std::any_of(known.begin(), known.end(), [child](DeviceNode* n) { return n->pdo == child; })) continue;
        std::vector<std::string> hardwareIds;
        std::string instance;
        if (!QueryIds(child, hardwareIds, instance)) {
            io_.Log("device " + node->instance + ": a child without identifiers is left alone");
            continue;
        }
        // Arriving and departing only queue the work (which waits for this lock).
        io_.Log("device " + instance + " reported by " + node->instance);
        Arrive(child, hardwareIds.front(), instance, node, hardwareIds);
    }
    for (DeviceNode* n : known)
        if (std::find(reported.begin(), reported.end(), n->pdo) == reported.end()) {
            io_.Log("device " + n->instance + " no longer reported by " + node->instance);
            Depart(n);
        }
}

NTSTATUS PnpManager::SendPnp(DeviceNode* node, UCHAR minor, void* argument) {
    PDEVICE_OBJECT top = TopOfStack(node->pdo);
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::Internal);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (minor == IRP_MN_QUERY_CAPABILITIES) next->Parameters.DeviceCapabilities.Capabilities =
        static_cast<PDEVICE_CAPABILITIES>(argument);
    NTSTATUS status = io_.SendAndWait(top, irp);
    if (minor == IRP_MN_QUERY_PNP_DEVICE_STATE && argument != nullptr && NT_SUCCESS(status))
        *static_cast<PNP_DEVICE_STATE*>(argument) = static_cast<PNP_DEVICE_STATE>(irp->IoStatus.Information);
    FreeIrp(irp);
    return status;
}

void PnpManager::StartNode(DeviceNode* node) {
    std::lock_guard operation(operations_);
    StartNodeHeld(node);
}

bool PnpManager::PredecessorLocked(const DeviceNode* node) {
    return std::any_of(nodes_.begin(), nodes_.end(), [node](const std::unique_ptr<DeviceNode>& n) {
        return n.get() != node && platform::EqualNoCase(n->instance, node->instance);
    });
}

DeviceNode* PnpManager::SuccessorLocked(const std::string& instance) {
    for (auto& n : nodes_)
        if (n->startsAfterPredecessor && platform::EqualNoCase(n->instance, instance)) {
            n->startsAfterPredecessor = false;
            CountWorkLocked(n.get());
            return n.get();
        }
    return nullptr;
}

void PnpManager::StartNodeHeld(DeviceNode* node) {
    {
        // An unplug that got in first removed the node (its bus driver deleted the physical device
        // object): nothing is left to start.
        std::lock_guard lock(mutex_);
        if (node->gone || node->removing || node->state == NodeState::Removed) {
            io_.Log("device " + node->instance + ": removed before its start");
            return;
        }
        // The same device plugged again while its last arrival is still there (unplugged, but a
        // handle is open, or its unplug has not run yet): one instance has one stack at a time, so
        // it starts once that one is removed. Beside it, the new stack's interface would be the old
        // one's (the same path, still leading to the old device) and would go with its removal.
        if (PredecessorLocked(node)) {
            node->startsAfterPredecessor = true;
            io_.Log("device " + node->instance + ": starts once its earlier arrival is removed");
            return;
        }
    }
    std::string service = ServiceFor(*node);
    if (service.empty()) {
        // Present all the same, with what its bus tells of it (its UI number, for setup).
        QueryCapabilities(node);
        io_.Log("device " + node->instance + ": no service named for it");
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PDRIVER_OBJECT driver = io_.LoadDriverForDevice(service, status);
    if (driver == nullptr) {
        io_.Log("device " + node->instance + ": driver " + service + " not loaded (" + std::to_string(status) + ")");
        return;
    }
    if (driver->DriverExtension->AddDevice == nullptr) {
        io_.Log("device " + node->instance + ": driver " + service + " has no AddDevice");
        io_.AddDeviceDone(driver);
        io_.UnloadUnusedDrivers();
        return;
    }
    status = driver->DriverExtension->AddDevice(driver, node->pdo);
    io_.AddDeviceDone(driver);
    if (!NT_SUCCESS(status)) {
        io_.Log("device " + node->instance + ": AddDevice " + std::to_string(status));
        io_.UnloadUnusedDrivers();
        return;
    }
    QueryCapabilities(node);
    status = SendPnp(node, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        io_.Log("device " + node->instance + ": start failed " + std::to_string(status));
        RemoveNode(node);
        return;
    }
    node->state = NodeState::Started;
    io_.Log("device " + node->instance + " started");
}

void PnpManager::QueryCapabilities(DeviceNode* node) {
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    capabilities.Address = capabilities.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_CAPABILITIES, &capabilities))) node->capabilities = capabilities;
}

void PnpManager::RemoveChildren(DeviceNode* bus) {
    // The children a bus reported go before it, whether present, unplugged and waiting for their
    // last file, or removed before: the bus driver deletes at its own REMOVE every physical device
    // object it still keeps, and a REMOVE the manager sent a child after that would reach a deleted
    // device. Their files are not waited for: the bus is going. A gone node leaves the list in
    // RemoveNode, so each round finds the next child.
    for (;;) {
        DeviceNode* child = nullptr;
        {
            std::lock_guard lock(mutex_);
            for (auto& n : nodes_)
                if (n->parent == bus) {
                    child = n.get();
                    break;
                }
            if (child == nullptr) return;
            child->gone = true;
            // Kept allocated across its removal: the bus deletes what it still keeps of it next.
            ++child->queuedWork;
        }
        RemoveNode(child);
        std::lock_guard lock(mutex_);
        // Whatever is queued for it yet sends its stack nothing more.
        child->pdoDeleted = true;
        if (--child->queuedWork == 0 && child->openFiles == 0)
            std::erase_if(retired_, [child](const std::unique_ptr<DeviceNode>& n) { return n.get() == child; });
    }
}

void PnpManager::RemoveNode(DeviceNode* node) {
    {
        // A removal that does not wait for files (a failed start, the shutdown) is the last: a file
        // that closes later does not ask for another.
        std::lock_guard lock(mutex_);
        node->removing = true;
        node->removeWhenClosed = false;
    }
    if (node->state != NodeState::Removed || (node->gone && !node->pdoDeleted)) RemoveChildren(node);
    if (node->state != NodeState::Removed) {
        node->state = NodeState::Removed;
        SendRemove(node);
        io_.Log("device " + node->instance + " removed");
    } else if (node->gone && !node->pdoDeleted) {
        // Removed before, missing now: the bus driver deletes its physical device object. (One
        // that already knew the device missing deleted it at the first REMOVE.)
        SendRemove(node);
    } else if (!node->gone) {
        return;
    }
    io_.UnloadUnusedDrivers();
    DeviceNode* successor = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The node goes when its bus deleted the physical device object (it is unplugged); a present
        // device keeps its node for a later start.
        // Files still counted on it close later: the node stays allocated until the manager goes.
        // Work still queued for it finds it removed: the node stays allocated until that has run.
        if (!node->gone) return;
        auto it = std::find_if(nodes_.begin(), nodes_.end(), [node](auto& n) { return n.get() == node; });
        if (it == nodes_.end()) return;
        if (node->openFiles > 0 || node->queuedWork > 0) retired_.push_back(std::move(*it));
        nodes_.erase(it);
        // The same device plugged again meanwhile waited for this removal.
        successor = SuccessorLocked(node->instance);
    }
    if (successor != nullptr) QueueCounted(successor, [this, successor] { StartNode(successor); });
}

void PnpManager::SendRemove(DeviceNode* node) {
    // A bus driver that knows its device is gone deletes the physical device object at the REMOVE;
    // a reference held across the request lets the manager see that, and not send it another.
    PDEVICE_OBJECT pdo = node->pdo;
    pdo->Private->references.fetch_add(1);
    SendPnp(node, IRP_MN_REMOVE_DEVICE);
    bool deleted = io_.DeviceDeleted(pdo);
    io_.ReleaseDevice(pdo);
    std::lock_guard lock(mutex_);
    if (deleted) node->pdoDeleted = true;
}

void PnpManager::Depart(DeviceNode* node) {
    QueueFor(node, [this, node] {
        std::lock_guard operation(operations_);
        {
            // From here no open starts; one already counted keeps the node until its file closes.
            std::lock_guard lock(mutex_);
            node->gone = true;
        }
        bool waits = false;
        if (node->state != NodeState::Removed) {
            // The stack above the PDO hears of the loss first.
            if (node->state != NodeState::Added || TopOfStack(node->pdo) != node->pdo) {
                SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
                node->state = NodeState::SurpriseRemoved;
            }
            std::lock_guard lock(mutex_);
            // The last close may have queued the removal already: that removal deletes the node,
            // so this one leaves it to it.
            bool queued = node->removing;
            node->removeWhenClosed = node->openFiles > 0;
            waits = node->removeWhenClosed || queued;
        }
        if (!waits) RemoveNode(node);
    });
}

bool PnpManager::CountOpen(DeviceNode* node) {
    std::lock_guard lock(mutex_);
    if (!node->OpensAllowed()) return false;
    ++node->openFiles;
    return true;
}

void PnpManager::FileClosed(DeviceNode* node) {
    {
        std::lock_guard lock(mutex_);
        if (--node->openFiles == 0) idle_.notify_all();
        if (node->openFiles > 0 || !node->removeWhenClosed) return;
        node->removeWhenClosed = false;
        // Opens stay refused until the REMOVE is out. The removal counts as work in the same step
        // that took the last file's count: the shutdown, waiting for both, sees no gap between them.
        node->removing = true;
        CountWorkLocked(node);
    }
    QueueCounted(node, [this, node] {
        std::lock_guard operation(operations_);
        RemoveNode(node);
    });
}

NTSTATUS PnpManager::Request(const std::string& instance, PnpRequest request) {
    WaitIdle();
    // Setup reaches a device whose stack is removed too (to take it off, or to build it again).
    const bool setup = request == PnpRequest::Uninstall || request == PnpRequest::Reinstall;
    auto find = [&] {
        std::lock_guard lock(mutex_);
        for (auto& n : nodes_)
            if (n->instance == instance && !n->gone && (setup || n->state != NodeState::Removed)) return n.get();
        return static_cast<DeviceNode*>(nullptr);
    };
    if (request == PnpRequest::Uninstall) {
        DeviceNode* node = find();
        if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
        return Uninstall(node);
    }
    std::lock_guard operation(operations_);
    DeviceNode* node = find();
    if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (request == PnpRequest::Reinstall) return Reinstall(node);
    NTSTATUS status = STATUS_SUCCESS;
    switch (request) {
        case PnpRequest::Start:
            status = SendPnp(node, IRP_MN_START_DEVICE);
            if (NT_SUCCESS(status)) node->state = NodeState::Started;
            break;
        case PnpRequest::QueryStop:
            status = SendPnp(node, IRP_MN_QUERY_STOP_DEVICE);
            if (NT_SUCCESS(status)) node->state = NodeState::StopPending;
            break;
        case PnpRequest::Stop:
            status = SendPnp(node, IRP_MN_STOP_DEVICE);
            node->state = NodeState::Stopped;
            break;
        case PnpRequest::CancelStop:
            status = SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE);
            if (node->state == NodeState::StopPending) node->state = NodeState::Started;
            break;
        case PnpRequest::QueryRemove:
            status = SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
            if (NT_SUCCESS(status)) node->state = NodeState::RemovePending;
            break;
        case PnpRequest::CancelRemove:
            status = SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
            if (node->state == NodeState::RemovePending) node->state = NodeState::Started;
            break;
        case PnpRequest::Remove: {
            std::lock_guard lock(mutex_);
            if (node->openFiles > 0 || node->removing) {
                node->removeWhenClosed = node->openFiles > 0;
                node->state = NodeState::RemovePending;
                return STATUS_PENDING;
            }
            // Decided under the same lock that counts opens: none starts any more.
            node->removing = true;
        }
            RemoveNode(node);
            break;
        case PnpRequest::InvalidateState: {
            PNP_DEVICE_STATE state = 0;
            status = SendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE, &state);
            break;
        }
        case PnpRequest::Uninstall:
        case PnpRequest::Reinstall:
            break;
    }
    return status;
}

DeviceNode* PnpManager::FindStarted(const std::string& instance) {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
        if (n->instance == instance && n->state == NodeState::Started && !n->gone) return n.get();
    return nullptr;
}

NTSTATUS PnpManager::QueryCapabilities(const std::string& instance, DEVICE_CAPABILITIES& record) {
    WaitIdle();
    std::lock_guard operation(operations_);
    DeviceNode* node = FindStarted(instance);
    return node == nullptr ? STATUS_NO_SUCH_DEVICE : SendPnp(node, IRP_MN_QUERY_CAPABILITIES, &record);
}

NTSTATUS PnpManager::SendPowerRequest(const std::string& instance, UCHAR minor, SYSTEM_POWER_STATE state) {
    WaitIdle();
    std::lock_guard operation(operations_);
    DeviceNode* node = FindStarted(instance);
    return node == nullptr ? STATUS_NO_SUCH_DEVICE : SendPower(node, minor, state);
}

NTSTATUS PnpManager::Uninstall(DeviceNode* node) {
    // A root device leaves as an unplugged device does (removed once its last handle is closed),
    // and its bus deletes it. Another bus still has its device: only the stack goes.
    const bool root = node->parent == nullptr && IsRootInstance(node->instance);
    if (!root) {
        std::lock_guard operation(operations_);
        {
            std::lock_guard lock(mutex_);
            if (node->openFiles > 0) {
                node->removeWhenClosed = true;
                node->state = NodeState::RemovePending;
                return STATUS_PENDING;
            }
            if (node->state == NodeState::Removed) return STATUS_SUCCESS;
            node->removing = true;
        }
        RemoveNode(node);
        return STATUS_SUCCESS;
    }
    bool waits = false;
    {
        std::lock_guard lock(mutex_);
        waits = node->openFiles > 0;
    }
    Depart(node);
    WaitIdle();
    return waits ? STATUS_PENDING : STATUS_SUCCESS;
}

NTSTATUS PnpManager::Reinstall(DeviceNode* node) {
    {
        // Decided under the lock that counts opens: none starts while the stack is rebuilt.
        std::lock_guard lock(mutex_);
        if (node->openFiles > 0) return STATUS_DEVICE_BUSY;
        node->removing = true;
        node->removeWhenClosed = false;
    }
    // A device without a driver (none was named, or its start failed) has no stack to remove.
    if (node->state != NodeState::Added && node->state != NodeState::Removed) {
        node->state = NodeState::Removed;
        SendRemove(node);
        io_.Log("device " + node->instance + " removed for a new driver");
        io_.UnloadUnusedDrivers();
    }
    {
        std::lock_guard lock(mutex_);
        node->removing = false;
    }
    node->state = NodeState::Added;
    StartNodeHeld(node);
    return node->state == NodeState::Started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

std::vector<PresentDevice> PnpManager::PresentDevices() {
    std::lock_guard lock(mutex_);
    std::vector<PresentDevice> devices;
    for (auto& n : nodes_) {
        if (n->gone || n->state == NodeState::Removed || n->state == NodeState::SurpriseRemoved) continue;
        const ULONG number = n->capabilities.UINumber;
        devices.push_back({n->instance, n->hardwareIds, number == 0xFFFFFFFF ? 0 : number});
    }
    return devices;
}

void PnpManager::InvalidateState(PDEVICE_OBJECT pdo) {
    DeviceNode* node = NodeOf(pdo);
    if (node == nullptr) return;
    QueueFor(node, [this, node] {
        std::lock_guard operation(operations_);
        {
            // A device removed meanwhile (unplugged, its last handle closed) is asked nothing.
            std::lock_guard lock(mutex_);
            if (node->state == NodeState::Removed || node->gone) return;
        }
        PNP_DEVICE_STATE state = 0;
        SendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE, &state);
    });
}

NTSTATUS PnpManager::SendPower(DeviceNode* node, UCHAR minor, SYSTEM_POWER_STATE state) {
    PDEVICE_OBJECT top = TopOfStack(node->pdo);
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::Internal);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    next->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
    NTSTATUS status = io_.SendAndWait(top, irp);
    FreeIrp(irp);
    return status;
}

void PnpManager::SetPowerListener(PowerListener listener) {
    std::lock_guard lock(listenerMutex_);
    powerListener_ = listener ? std::make_shared<PowerListener>(std::move(listener)) : nullptr;
}

NTSTATUS PnpManager::SetSystemPower(std::uint32_t value) {
    if (value < PowerSystemWorking || value > PowerSystemShutdown) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<PowerListener> listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = powerListener_;
    }
    // The services hear of a sleep first (and may close their devices), of a wake last.
    if (listener && value != PowerSystemWorking) (*listener)(value, true);
    const NTSTATUS result = ChangeSystemPower(value);
    if (listener && value == PowerSystemWorking) (*listener)(value, false);
    return result;
}

NTSTATUS PnpManager::ChangeSystemPower(std::uint32_t value) {
    auto state = static_cast<SYSTEM_POWER_STATE>(value);
    WaitIdle();
    std::lock_guard operation(operations_);
    std::vector<DeviceNode*> started;
    {
        std::lock_guard lock(mutex_);
        for (auto& n : nodes_)
            if (n->state == NodeState::Started && !n->gone) started.push_back(n.get());
    }
    NTSTATUS result = STATUS_SUCCESS;
    if (state != PowerSystemWorking) {
        for (DeviceNode* node : started) {
            NTSTATUS status = SendPower(node, IRP_MN_QUERY_POWER, state);
            if (!NT_SUCCESS(status)) return status;
        }
    }
    for (DeviceNode* node : started) {
        NTSTATUS status = SendPower(node, IRP_MN_SET_POWER, state);
        if (!NT_SUCCESS(status)) result = status;
    }
    return result;
}

void PnpManager::Shutdown() {
    // The files still counted on nodes go first (an open still in its driver, a close waiting for
    // its requests), with the removals their last closes start; after a bound every node is removed
    // whatever is still open.
    auto settled = [this] {
        return busy_ == 0 && std::none_of(nodes_.begin(), nodes_.end(), [](auto& n) { return n->openFiles > 0; });
    };
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        done = settled();
    }
    if (!done) {
        io_.Log("PnP shutdown: waiting for the open files of its devices");
        std::unique_lock lock(mutex_);
        if (!idle_.wait_for(lock, std::chrono::seconds(30), settled)) {
            lock.unlock();
            io_.Log("PnP shutdown: files are still open; their devices are removed all the same");
        }
    }
    WaitIdle();
    std::vector<DeviceNode*> all;
    {
        std::lock_guard lock(mutex_);
        // The newest first: the children a bus reported go before their bus.
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) all.push_back(it->get());
    }
    std::lock_guard operation(operations_);
    for (DeviceNode* node : all) {
        {
            std::lock_guard lock(mutex_);
            // A bus's removal took its children with it.
            if (std::none_of(nodes_.begin(), nodes_.end(), [node](auto& n) { return n.get() == node; })) continue;
            node->gone = true;
        }
        RemoveNode(node);
    }
}

}  // namespace kernel
