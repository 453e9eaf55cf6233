// The PnP manager and system power: device nodes for the physical device objects that bus drivers
// report (the USB stack, the root devices, the children a bus driver lists in its bus relations),
// the function driver loaded and started for each (by the service its Enum key names),
// surprise removal, removal once the last handle is closed, the stop and remove queries a test
// asks for, device-state invalidation, and system sleep and wake as power IRPs to every stack.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel_internal.h"

// The host links these (its C++ interface of the kernel library).
#pragma GCC visibility push(default)
namespace kernel {

class IoManager;

enum class NodeState { Added, Started, StopPending, Stopped, RemovePending, SurpriseRemoved, Removed };

struct DeviceNode {
    std::string instance;    // "USB\VID_4E2B&PID_0300\1"
    std::string hardwareId;  // "USB\VID_4E2B&PID_0300"
    std::vector<std::string> hardwareIds;  // the whole list, the hardware identifier first
    PDEVICE_OBJECT pdo = nullptr;
    NodeState state = NodeState::Added;
    // Under the manager's mutex: whether opens are allowed, and the opens counted on the node (from
    // before their CREATE goes to the driver until their file is closed).
    bool gone = false;              // the bus reported it missing
    bool removeWhenClosed = false;  // REMOVE follows the last close
    bool removing = false;          // REMOVE is on its way without waiting for files
    int openFiles = 0;
    // Work queued for the node (its start, an unplug, a removal, a state invalidation) that has not
    // run yet: the node stays allocated until it has.
    int queuedWork = 0;
    bool pdoDeleted = false;  // its bus driver deleted the physical device object at a REMOVE
    // Arrived while an earlier node of the same instance (unplugged, a handle still open) was not
    // yet removed: started once that one is.
    bool startsAfterPredecessor = false;
    DeviceNode* parent = nullptr;  // the bus device whose relations reported it (none: USB, root)
    DEVICE_CAPABILITIES capabilities{};
    bool OpensAllowed() const {
        return !gone && !removeWhenClosed && !removing && state != NodeState::SurpriseRemoved &&
               state != NodeState::Removed;
    }
};

// The PnP requests a test may send to a device stack.
enum class PnpRequest : std::uint32_t {
    Start = 1,
    QueryStop = 2,
    Stop = 3,
    CancelStop = 4,
    QueryRemove = 5,
    CancelRemove = 6,
    Remove = 7,  // sent once the last handle is closed
    InvalidateState = 8,
    // Setup's: the device is taken off the machine (a root device for good: its bus deletes it;
    // any other device's stack is removed until it arrives again), or its stack is removed and
    // built again with the driver its Enum key names now.
    Uninstall = 9,
    Reinstall = 10,
};

// A device as setup lists it: present (not removed, not gone), with its identifiers and UI number
// (0 when it has none).
struct PresentDevice {
    std::string instance;
    std::vector<std::string> hardwareIds;
    std::uint32_t uiNumber = 0;
};

class PnpManager {
public:
    explicit PnpManager(IoManager& io) : io_(io) {}
    ~PnpManager();

    // A bus driver reports a new physical device object: its node is made, and the driver is loaded,
    // added and started on a worker.
    // `hardwareIds`: the whole list when the bus reports more than the first.
    DeviceNode* Arrive(PDEVICE_OBJECT pdo, const std::string& hardwareId, const std::string& instance,
                       DeviceNode* parent = nullptr, std::vector<std::string> hardwareIds = {});
    // The bus reports the device missing: SURPRISE_REMOVAL now, REMOVE once no file is open.
    void Depart(DeviceNode* node);
    NTSTATUS Request(const std::string& instance, PnpRequest request);
    // Test API: a capabilities query with the caller's record (its size and version as given) to the
    // top of a started device's stack; the record as the drivers left it.
    NTSTATUS QueryCapabilities(const std::string& instance, DEVICE_CAPABILITIES& record);
    // Test API: a power request of that minor function (a wait-wake, say) for the system state.
    NTSTATUS SendPowerRequest(const std::string& instance, UCHAR minor, SYSTEM_POWER_STATE state);
    // The present devices, in the order they arrived.
    std::vector<PresentDevice> PresentDevices();
    void InvalidateState(PDEVICE_OBJECT pdo);
    // IoInvalidateDeviceRelations: asks the bus device for its children; new ones arrive, missing
    // ones depart as unplugged devices do.
    void InvalidateRelations(PDEVICE_OBJECT pdo);
    // Whether the node's device is off the bus (read under the manager's lock).
    bool Gone(DeviceNode* node);
    // A system power state as Windows sends them (working to shutdown); any other value is refused
    // with STATUS_INVALID_PARAMETER before a driver sees it.
    NTSTATUS SetSystemPower(std::uint32_t state);
    // Told before the system leaves the working state (before a driver hears of it) and after it
    // has come back (after every driver has): the service control manager tells the services.
    // It may block, on the thread that changes the power state; null: nobody is told.
    using PowerListener = std::function<void(std::uint32_t state, bool beforeSleep)>;
    void SetPowerListener(PowerListener listener);
    // Waits until no node is being added, started or removed.
    void WaitIdle();

    // Counts an open on the node before its CREATE is sent, unless the node refuses opens; a
    // removal decided from then on waits for it. FileClosed takes the count back (the file is
    // closed, or its CREATE failed) and lets a waiting removal go on after the last.
    bool CountOpen(DeviceNode* node);
    void FileClosed(DeviceNode* node);
    static DeviceNode* NodeOf(PDEVICE_OBJECT device);
    void Shutdown();

private:
    // The power IRPs of a system state change to every started node.
    NTSTATUS ChangeSystemPower(std::uint32_t state);
    std::mutex listenerMutex_;
    std::shared_ptr<PowerListener> powerListener_;
    DeviceNode* FindStarted(const std::string& instance);
    NTSTATUS SendPnp(DeviceNode* node, UCHAR minor, void* argument = nullptr);
    // A PnP request to the top of a device's stack; its status, and its information in `information`.
    NTSTATUS SendPnpTo(PDEVICE_OBJECT device, UCHAR minor, ULONG parameter, ULONG_PTR* information);
    // The identifiers of a reported child: its first hardware identifier and its instance path.
    bool QueryIds(PDEVICE_OBJECT pdo, std::vector<std::string>& hardwareIds, std::string& instance);
    void UpdateRelations(DeviceNode* node);
    NTSTATUS SendPower(DeviceNode* node, UCHAR minor, SYSTEM_POWER_STATE state);
    void StartNode(DeviceNode* node);
    void StartNodeHeld(DeviceNode* node);  // with the operations lock held
    void QueryCapabilities(DeviceNode* node);
    NTSTATUS Uninstall(DeviceNode* node);
    NTSTATUS Reinstall(DeviceNode* node);
    void RemoveChildren(DeviceNode* bus);
    void RemoveNode(DeviceNode* node);
    // Under mutex_: whether another node of the node's instance is still there (not yet removed).
    bool PredecessorLocked(const DeviceNode* node);
    // Under mutex_, for a node of that instance just taken out: the start of the node that waited
    // for it, counted as work; the caller queues it.
    DeviceNode* SuccessorLocked(const std::string& instance);
    void SendRemove(DeviceNode* node);
    // Runs `work` on a worker; the node stays allocated until it has run, and the manager counts
    // as busy meanwhile.
    void QueueFor(DeviceNode* node, std::function<void()> work);
    void CountWorkLocked(DeviceNode* node);  // the first half of QueueFor, under mutex_
    void QueueCounted(DeviceNode* node, std::function<void()> work);

    IoManager& io_;
    std::mutex mutex_;
    std::mutex operations_;  // one PnP operation at a time, as Windows sends them
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    // Removed, but files or queued work still count on them: freed once the last queued work has
    // run, or with the manager while files count on them.
    std::vector<std::unique_ptr<DeviceNode>> retired_;
    std::condition_variable idle_;
    int busy_ = 0;
};

}  // namespace kernel
#pragma GCC visibility pop
