// The I/O manager as its host sees it: one per process (the system host, or a test), holding the
// drivers, device objects, file objects and names; running user-mode requests on its workers and
// answering them through a sink; the PnP manager, power and the USB stack behind it. Drivers never
// see this class: they call the driver API (wdm.h), which reaches the current manager.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/client/devices/device_protocol.h"
#include "platform/client/host/futex.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/usb_device_backend.h"
#include "platform/kernel/worker_pool.h"
#include "platform/kernel/wdm.h"

#define KV_KERNEL_CLASS __attribute__((visibility("default")))

namespace kernel {

class PnpManager;
class PnpSetupDevice;
class RootBus;
class UsbHub;

// The process behind a device channel, as the host's peer credentials tell it.
struct ProcessIdentity {
    std::uint64_t key = 0;  // the host's id of the process's main connection
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Where the answers of a channel go. Send may be called from any thread.
class KV_KERNEL_CLASS ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void Send(const syshost::DeviceReplyHeader& header, const std::uint8_t* data, std::size_t length) = 0;
    // The completion of an overlapped request that the driver held; `event` names the event the
    // caller asked the sink to set (0: none; a sink that sets none sends it as any answer).
    virtual void SendCompletion(const syshost::DeviceReplyHeader& header, const std::uint8_t* data,
                                std::size_t length, std::uint32_t event) {
        (void)event;
        Send(header, data, length);
    }
};

// The object manager's named events, which named kernel events are (the host provides them).
class KV_KERNEL_CLASS NamedEventProvider {
public:
    virtual ~NamedEventProvider() = default;
    struct Shared {
        std::atomic<std::uint32_t>* word = nullptr;
        std::atomic<std::uint32_t>* waiters = nullptr;
        syshost::WakeCount* wakes = nullptr;  // counts the wakes of those who may set it
        std::atomic<std::uint32_t>* readerWakes = nullptr;  // the same for sleepers that may only read it
        std::uint64_t id = 0;
    };
    // Opens the event of that name ("Global\NAME" form), creating it when it does not exist.
    virtual bool Open(const std::string& name, bool notification, Shared& out) = 0;
    virtual void Release(std::uint64_t id) = 0;
};

struct KernelCounts {
    std::uint32_t irps = 0;
    std::uint32_t links = 0;
    std::uint32_t interfaces = 0;
    std::uint32_t threads = 0;
    std::uint32_t poolBlocks = 0;
    std::uint32_t devices = 0;
    std::uint32_t files = 0;
    std::uint32_t faults = 0;
    std::uint32_t drivers = 0;
    std::string detail;
};

// A user-mode request as it came off a channel.
struct DeviceRequest {
    syshost::DeviceRequestHeader header;
    std::vector<std::uint8_t> input;   // Open: the name
    std::vector<std::uint8_t> output;  // the output buffer's contents, when they came
};

struct FileRecord;

class KV_KERNEL_CLASS IoManager {
public:
    struct Options {
        std::function<void(const std::string&)> log;
        NamedEventProvider* namedEvents = nullptr;  // none: named events are the kernel's own
    };
    explicit IoManager(Options options);
    ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    static IoManager* Current();

    // A legacy driver from its service key: DriverEntry once; Unload when asked.
    NTSTATUS LoadDriver(const std::string& service);
    NTSTATUS UnloadDriver(const std::string& service);

    // A process whose requests come (Submit adds it too); ProcessGone ends it for good: its requests
    // that still run find no process and open nothing. `end` (a pidfd of the process, given once)
    // tells when it has ended: then its files never hold a device against an open of another process
    // (an open cleans them up and waits for their close first), as a process seen ended holds none.
    void AddProcess(const ProcessIdentity& process, platform::UniqueFd end = {});
    // Runs a user request on a worker; the answer goes to `sink` (or, for an overlapped request the
    // driver holds, later to the process's completion sink).
    void Submit(const ProcessIdentity& process, DeviceRequest request, std::shared_ptr<ReplySink> sink);
    // The same, on the calling thread (it is a worker already).
    void Run(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink);
    void SetCompletionSink(const ProcessIdentity& process, std::shared_ptr<ReplySink> sink);
    // The process went: its requests are cancelled, its files cleaned up and closed.
    void ProcessGone(std::uint64_t key);

    PnpManager& Pnp() { return *pnp_; }
    UsbHub& Usb() { return *usb_; }
    RootBus& Root() { return *root_; }
    WorkerPool& Workers() { return *workers_; }
    KernelCounts Count();
    std::vector<std::string> EnabledInterfaces(const std::string& classGuid);
    // The library file loaded for the driver of that file name ("drivers\\rdrwire.sys"), in the form
    // GetModuleFileNameA gives; empty when no such driver runs.
    std::string DriverFile(const std::string& driverName);
    // Told (on the driver's thread, no lock of the manager held) whenever a device interface is
    // enabled or disabled: its class and its user-mode path. One listener; none to stop.
    using InterfaceListener = std::function<void(const std::string& classGuid, const std::string& path, bool enabled)>;
    void SetInterfaceListener(InterfaceListener listener);
    void Log(const std::string& line);

    // --- used by the driver API ---
    NTSTATUS CreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, ULONG type,
                          ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
    void DeleteDevice(PDEVICE_OBJECT device);
    void ReleaseDevice(PDEVICE_OBJECT device);  // drops one reference; frees a deleted device with the last
    bool DeviceDeleted(PDEVICE_OBJECT device);  // whether IoDeleteDevice was called (the caller holds a reference)
    // `internal`: a link of the kernel's own (not counted as left behind).
    NTSTATUS CreateLink(const std::u16string& link, const std::u16string& target, bool internal = false);
    NTSTATUS DeleteLink(const std::u16string& link);
    NTSTATUS RegisterInterface(PDEVICE_OBJECT pdo, const GUID& guid, const std::u16string& reference,
                               std::u16string& link);
    NTSTATUS SetInterfaceState(const std::u16string& link, bool enable);
    std::string InterfaceKeyPath(const std::u16string& link);
    PKEVENT CreateNamedEvent(const std::u16string& name, EVENT_TYPE type, PHANDLE handle);
    // Loads the driver of a service for a device (once; counted by its devices). The driver stays
    // loaded for the caller's AddDevice until it calls AddDeviceDone.
    PDRIVER_OBJECT LoadDriverForDevice(const std::string& service, NTSTATUS& status);
    void AddDeviceDone(PDRIVER_OBJECT driver);
    // The kernel's own driver objects (bus drivers): no library behind them.
    PDRIVER_OBJECT CreateInternalDriver(const std::string& name);
    void DriverDeviceGone(PDRIVER_OBJECT driver);
    // Unloads the PnP drivers whose last device is gone. Called only where no thread runs driver
    // code for the caller (after a PnP request returned, after a file's CLOSE).
    void UnloadUnusedDrivers();
    void NoteFault(const std::string& what);

    // IRP bookkeeping.
    void TrackIrp(PIRP irp);
    bool UntrackIrp(PIRP irp);
    // Marks the IRP as being completed; false when it is not a live IRP or is in completion already.
    bool BeginCompletion(PIRP irp);
    void EndCompletion(PIRP irp);
    void FinishUserIrp(PIRP irp);
    // Sends an internal request and waits for it (create, cleanup, close, PnP, power queries).
    NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp);

private:
    void AddProcessLocked(const ProcessIdentity& process);
    struct Process;
    struct LoadedDriver;
    struct Link {
        std::u16string name;  // as created
        std::u16string target;
        bool internal = false;
    };
    struct Interface {
        std::u16string link;  // "\??\..."
        std::string classGuid;
        PDEVICE_OBJECT pdo = nullptr;
        bool enabled = false;
    };

    PDRIVER_OBJECT NewDriverObject(const std::string& service);
    NTSTATUS StartDriver(LoadedDriver& driver);
    // Makes the service's driver object and runs its DriverEntry outside the lock (held on entry and
    // on return); a driver whose entry fails is taken out again.
    NTSTATUS StartNewDriverLocked(std::unique_lock<std::mutex>& lock, const std::string& service, bool pnp,
                                  PDRIVER_OBJECT* object);
    void UnloadLocked(std::unique_lock<std::mutex>& lock, const std::string& key);
    PDEVICE_OBJECT ResolveLocked(const std::u16string& path, std::u16string& rest);

    void Open(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink);
    // Before an open of the stack under `top`: the processes that have ended and still have a file
    // there are ended here, and their files there are waited for until closed (bounded).
    void SettleEndedHolders(const std::u16string& path, std::uint64_t opener);
    void Transfer(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink);
    // A request's outcome that is known before it reaches a driver (a refusal): answered on its
    // channel, or as its completion where it asked for that.
    static void AnswerAtOnce(UserRequest& user, NTSTATUS status);
    void Cancel(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink);
    void Close(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink);
    // A create, cleanup or close of the file, sent to the top of its stack and waited for.
    NTSTATUS SendFileRequest(FileRecord* file, UCHAR major, KPROCESSOR_MODE mode);
    void CloseFile(FileRecord* file);
    // The file's requests of that thread, or that cookie, or all; each with a reference held.
    std::vector<PIRP> CollectRequestsLocked(FileRecord* file, std::uint32_t thread, std::uint64_t cookie, bool all);
    void CancelRequests(const std::vector<PIRP>& victims);
    // Whether the caller is to close the file now: it is closing and its last request is done (once).
    bool ClaimCloseLocked(FileRecord* file);
    void FinishClose(FileRecord* file);
    // Counts the file among those of processes that went, until its CLOSE.
    void MarkGoneLocked(FileRecord* file);

    Options options_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<LoadedDriver>> drivers_;  // by folded service name
    std::vector<PDEVICE_OBJECT> devices_;
    std::map<std::u16string, Link> links_;  // by folded name (without the namespace prefix)
    std::map<std::u16string, Interface> interfaces_;  // by folded link
    std::unordered_map<std::uint64_t, std::unique_ptr<Process>> processes_;
    std::unordered_map<IRP*, bool> liveIrps_;
    std::mutex irpMutex_;
    std::uint32_t files_ = 0;
    // Files of processes that went, by the top of their stack, until their CLOSE (under mutex_).
    std::unordered_map<PDEVICE_OBJECT, std::uint32_t> goneFiles_;
    std::condition_variable goneFilesClosed_;
    std::atomic<std::uint32_t> faults_{0};
    std::string faultText_;
    std::mutex listenerMutex_;
    InterfaceListener interfaceListener_;
    std::unique_ptr<WorkerPool> workers_;
    std::unique_ptr<PnpManager> pnp_;
    std::unique_ptr<UsbHub> usb_;
    std::unique_ptr<RootBus> root_;
    std::unique_ptr<PnpSetupDevice> setup_;
};

// A file object and what the I/O manager keeps with it.
struct FileRecord {
    FILE_OBJECT object{};
    KvFilePrivate privateData{};
    std::u16string name;
    std::uint64_t process = 0;
    std::uint32_t handle = 0;
    PDEVICE_OBJECT top = nullptr;  // where its requests go
    DeviceNode* node = nullptr;    // the device node its open is counted on (a device that has one)
    // The file's own lock (after the manager's where both are held): a request's end takes only this
    // one, so that the completions of every reader's requests do not meet on the manager's lock.
    std::mutex requestsMutex;
    std::vector<PIRP> pending;     // user requests in flight (under requestsMutex)
    bool closing = false;          // the handle is closed: CLOSE follows the last request (under requestsMutex)
    bool closed = false;           // (under requestsMutex)
    bool ofGoneProcess = false;    // counted in goneFiles_ (under the manager's lock)
};

}  // namespace kernel
