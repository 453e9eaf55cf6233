#include "platform/base/error.h"
#include "platform/kernel/io_manager.h"

#include "platform/kernel/device_security.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_set>
#include <cstring>

#include "platform/base/library.h"
#include "platform/kernel/deferred_work.h"
#include "platform/kernel/irp_internal.h"
#include "platform/kernel/kernel_handles.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/pnp_setup_device.h"
#include "platform/kernel/root_bus.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/usb_hub.h"
#include "platform/registry/registry.h"

namespace kernel {

using syshost::DeviceOp;
using syshost::DeviceReplyHeader;

namespace {

std::atomic<IoManager*> g_current{nullptr};

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

std::string FoldNarrow(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

// The link's name without its namespace prefix; empty when it is not in the DOS device namespace.
std::u16string LinkKey(const std::u16string& name) {
    static const std::u16string prefixes[] = {u"\\DOSDEVICES\\GLOBAL\\", u"\\DOSDEVICES\\", u"\\??\\GLOBAL\\",
                                              u"\\??\\", u"\\GLOBAL??\\"};
    std::u16string folded = FoldCase(name);
    for (const auto& prefix : prefixes)
        if (folded.starts_with(prefix) && folded.size() > prefix.size()) return folded.substr(prefix.size());
    return {};
}

std::string ReadServiceImage(const std::string& service) {
    HKEY key = nullptr;
    std::string path = kServicesKey + service;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    char image[512] = {};
    DWORD size = sizeof image - 1;
    DWORD type = 0;
    std::string result = service;
    if (RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(image), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::string text(image);
        auto slash = text.find_last_of("\\/");
        if (slash != std::string::npos) text = text.substr(slash + 1);
        if (text.size() > 4 && FoldNarrow(text.substr(text.size() - 4)) == ".SYS") text.resize(text.size() - 4);
        if (!text.empty()) result = text;
    }
    RegCloseKey(key);
    return result;
}

bool ServiceExists(const std::string& service) {
    HKEY key = nullptr;
    std::string path = kServicesKey + service;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

std::string GuidText(const GUID& guid) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return buffer;
}

// A named kernel event: the object manager's event (or the kernel's own when there is no host).
struct NamedEvent : KvObject {
    NamedEventProvider* provider = nullptr;
    std::uint64_t id = 0;
};

void DestroyNamedEvent(KvObject* object) {
    auto* event = static_cast<NamedEvent*>(object);
    if (event->provider != nullptr) event->provider->Release(event->id);
    delete event;
}

struct EventHandle : KernelHandleObject {
    explicit EventHandle(NamedEvent* event) : event(event) { ReferenceObject(event); }
    ~EventHandle() override { DereferenceObject(event); }
    KernelHandleType Type() const override { return KernelHandleType::Event; }
    PVOID Referenced() override {
        ReferenceObject(event);
        return event;
    }
    NamedEvent* event;
};

// The kernel's own named events, for a manager without a host.
class LocalNamedEvents : public NamedEventProvider {
public:
    bool Open(const std::string& name, bool notification, Shared& out) override {
        std::lock_guard lock(mutex_);
        auto& entry = events_[FoldNarrow(name)];
        if (!entry) {
            entry = std::make_unique<Entry>();
            entry->notification = notification;
            entry->id = nextId_++;
        }
        ++entry->references;
        out.word = &entry->word;
        out.waiters = &entry->waiters;
        out.wakes = &entry->wakes;
        out.id = entry->id;
        return true;
    }
    void Release(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        for (auto it = events_.begin(); it != events_.end(); ++it)
            if (it->second->id == id && --it->second->references == 0) {
                events_.erase(it);
                return;
            }
    }

private:
    struct Entry {
        std::atomic<std::uint32_t> word{0};
        std::atomic<std::uint32_t> waiters{0};
        syshost::WakeCount wakes{};
        bool notification = true;
        std::uint64_t id = 0;
        int references = 0;
    };
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Entry>> events_;
    std::uint64_t nextId_ = 1;
};

}  // namespace

// A user request on its way: who asked, and whether the dispatch or the completion answers it.
struct UserRequest {
    std::mutex mutex;
    bool dispatchReturned = false;
    bool completed = false;
    std::uint32_t event = 0;  // the caller's event the completion sink is asked to set
    bool overlapped = false;
    bool asCompletion = false;  // kDeviceAnswerAsCompletion: no answer on the call channel
    std::uint64_t cookie = 0;
    std::uint32_t thread = 0;
    UCHAR major = 0;
    std::shared_ptr<ReplySink> sink;
    std::shared_ptr<ReplySink> completions;
    DeviceReplyHeader reply;
    std::vector<std::uint8_t> data;
};

struct IoManager::Process {
    ProcessIdentity identity;
    std::unordered_map<std::uint32_t, FileRecord*> handles;
    // Files whose handle it closed and that are not closed yet (a request of theirs still runs): their
    // requests are the process's too, and end with it.
    std::unordered_set<FileRecord*> closing;
    std::shared_ptr<ReplySink> completions;
    platform::UniqueFd end;  // readable once the process has ended (none: never judged ended here)
    // Cancels that came before the call they name: a call answered as its completion is on its
    // way while its caller goes on, and a cancel from another thread's channel can overtake it.
    // By cookie (the last few), and per handle every call of the process made before a cancel of all.
    static constexpr std::size_t kEarlyCancelsKept = 64;
    std::deque<std::uint64_t> earlyCancels;
    std::unordered_map<std::uint32_t, std::uint64_t> cancelledBefore;
    // A cancel that found nothing: of all the handle's calls made before `allBefore` (its own cookie),
    // or of the call `cookie` names (0: the thread's calls, which its own channel brought before it).
    void NoteEarlyCancel(std::uint32_t handle, std::uint64_t allBefore, std::uint64_t cookie) {
        if (allBefore != 0) {
            std::uint64_t& before = cancelledBefore[handle];
            before = std::max(before, allBefore);
        } else if (cookie != 0) {
            earlyCancels.push_back(cookie);
            if (earlyCancels.size() > kEarlyCancelsKept) earlyCancels.pop_front();
        }
    }
    bool CancelledEarly(std::uint32_t handle, std::uint64_t cookie) {
        auto all = cancelledBefore.find(handle);
        if (all != cancelledBefore.end() && cookie < all->second) return true;
        auto it = std::find(earlyCancels.begin(), earlyCancels.end(), cookie);
        if (it == earlyCancels.end()) return false;
        earlyCancels.erase(it);
        return true;
    }

    bool Ended() const {
        if (!end) return false;
        pollfd watch{end.Get(), POLLIN, 0};
        return ::poll(&watch, 1, 0) > 0;
    }
};

struct IoManager::LoadedDriver {
    DRIVER_OBJECT object{};
    KvDriverPrivate data;
    UNICODE_STRING registryPath{};
    bool started = false;
    // Devices on their way into the driver (handed out by LoadDriverForDevice, AddDevice not yet done).
    int adding = 0;
    std::string image;  // the image name of its service ("rdrwire"), once started
    std::string file;   // the library loaded for it, as GetModuleFileNameA names it, once started
};

void NoteDriverFault(const std::string& what) {
    if (IoManager* manager = IoManager::Current()) manager->NoteFault(what);
}

IoManager::IoManager(Options options) : options_(std::move(options)) {
    if (options_.namedEvents == nullptr) {
        static LocalNamedEvents local;
        options_.namedEvents = &local;
    }
    g_current.store(this);
    workers_ = std::make_unique<WorkerPool>();
    pnp_ = std::make_unique<PnpManager>(*this);
    usb_ = std::make_unique<UsbHub>(*this);
    root_ = std::make_unique<RootBus>(*this);
    setup_ = std::make_unique<PnpSetupDevice>(*this);
}

IoManager::~IoManager() {
    {
        std::unique_lock lock(mutex_);
        std::vector<std::uint64_t> keys;
        for (auto& [key, process] : processes_) keys.push_back(key);
        lock.unlock();
        for (auto key : keys) ProcessGone(key);
    }
    setup_.reset();
    usb_->UnplugAll();
    pnp_->Shutdown();
    // Stopped, not destroyed: a handler still running on a worker (a device channel that ends as its
    // host stops) reaches the pool through Workers() until the last worker is joined, and so does a
    // driver's own thread until the drivers are unloaded below. A reset here made Workers() a null
    // pool while the workers were being joined.
    workers_->Stop();
    {
        std::unique_lock lock(mutex_);
        while (!drivers_.empty()) UnloadLocked(lock, drivers_.begin()->first);
    }
    usb_.reset();
    root_.reset();
    pnp_.reset();
    workers_.reset();
    g_current.store(nullptr);
}

IoManager* IoManager::Current() { return g_current.load(std::memory_order_acquire); }

void IoManager::Log(const std::string& line) {
    if (options_.log) options_.log(line);
}

void IoManager::NoteFault(const std::string& what) {
    ++faults_;
    {
        std::lock_guard lock(irpMutex_);
        if (faultText_.size() < 2000) faultText_ += (faultText_.empty() ? "" : "; ") + what;
    }
    Log("driver fault: " + what);
}

// ------------------------------------------------------------------ drivers

PDRIVER_OBJECT IoManager::NewDriverObject(const std::string& service) {
    auto driver = std::make_unique<LoadedDriver>();
    driver->data.service = service;
    driver->data.registryPath = ToWide("\\Registry\\Machine\\" + std::string(kServicesKey) + service);
    driver->data.driverName = ToWide("\\Driver\\" + service);
    driver->object.Size = sizeof(DRIVER_OBJECT);
    driver->object.Private = &driver->data;
    driver->object.DriverExtension = &driver->data.extension;
    driver->data.extension.DriverObject = &driver->object;
    driver->registryPath.Buffer = driver->data.registryPath.data();
    driver->registryPath.Length = static_cast<USHORT>(driver->data.registryPath.size() * sizeof(WCHAR));
    driver->registryPath.MaximumLength = driver->registryPath.Length;
    driver->object.DriverName.Buffer = driver->data.driverName.data();
    driver->object.DriverName.Length = static_cast<USHORT>(driver->data.driverName.size() * sizeof(WCHAR));
    driver->object.DriverName.MaximumLength = driver->object.DriverName.Length;
    PDRIVER_OBJECT object = &driver->object;
    drivers_[FoldNarrow(service)] = std::move(driver);
    return object;
}

PDRIVER_OBJECT IoManager::CreateInternalDriver(const std::string& name) {
    std::lock_guard lock(mutex_);
    PDRIVER_OBJECT object = NewDriverObject(name);
    object->Private->internal = true;
    drivers_[FoldNarrow(name)]->started = true;
    return object;
}

NTSTATUS IoManager::StartDriver(LoadedDriver& driver) {
    std::string image = ReadServiceImage(driver.data.service);
    driver.data.library = platform::Library((image + ".dll").c_str());
    if (!driver.data.library.IsLoaded()) {
        Log("driver " + driver.data.service + ": library " + image + " not found");
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto entry = driver.data.library.Symbol<PDRIVER_INITIALIZE>("DriverEntry");
    if (entry == nullptr) {
        Log("driver " + driver.data.service + ": no DriverEntry");
        return STATUS_INVALID_PARAMETER;
    }
    driver.object.DriverInit = entry;
    NTSTATUS status = entry(&driver.object, &driver.registryPath);
    Log("driver " + driver.data.service + ": DriverEntry " + std::to_string(status));
    return status;
}

NTSTATUS IoManager::StartNewDriverLocked(std::unique_lock<std::mutex>& lock, const std::string& service, bool pnp,
                                         PDRIVER_OBJECT* object) {
    *object = NewDriverObject(service);
    LoadedDriver& driver = *drivers_[FoldNarrow(service)];
    driver.data.pnp = pnp;
    lock.unlock();
    NTSTATUS status = StartDriver(driver);
    lock.lock();
    if (!NT_SUCCESS(status)) {
        (*object)->DriverUnload = nullptr;
        UnloadLocked(lock, FoldNarrow(service));
        return status;
    }
    driver.started = true;
    driver.image = ReadServiceImage(service);
    char file[1024] = {};
    if (GetModuleFileNameA(driver.data.library.Get(), file, sizeof file) != 0) driver.file = file;
    return STATUS_SUCCESS;
}

std::string IoManager::DriverFile(const std::string& driverName) {
    // "drivers\rdrwire.sys" names the image "rdrwire".
    std::string image = driverName;
    if (auto slash = image.find_last_of("\\/"); slash != std::string::npos) image = image.substr(slash + 1);
    if (image.size() > 4 && FoldNarrow(image.substr(image.size() - 4)) == ".SYS") image.resize(image.size() - 4);
    const std::string wanted = FoldNarrow(image);
    std::lock_guard lock(mutex_);
    for (const auto& [key, driver] : drivers_)
        if (driver->started && !driver->image.empty() && FoldNarrow(driver->image) == wanted) return driver->file;
    return {};
}

NTSTATUS IoManager::LoadDriver(const std::string& service) {
    if (service.empty() || !ServiceExists(service)) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::unique_lock lock(mutex_);
    if (drivers_.count(FoldNarrow(service)) != 0) return STATUS_SUCCESS;
    PDRIVER_OBJECT object = nullptr;
    return StartNewDriverLocked(lock, service, false, &object);
}

PDRIVER_OBJECT IoManager::LoadDriverForDevice(const std::string& service, NTSTATUS& status) {
    std::unique_lock lock(mutex_);
    auto it = drivers_.find(FoldNarrow(service));
    if (it != drivers_.end()) {
        status = STATUS_SUCCESS;
        ++it->second->adding;
        return &it->second->object;
    }
    lock.unlock();
    if (!ServiceExists(service)) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    lock.lock();
    // A load by name may have made the driver while the lock was free: its object is not replaced
    // (that would free it under the load still starting it).
    it = drivers_.find(FoldNarrow(service));
    if (it != drivers_.end()) {
        status = STATUS_SUCCESS;
        ++it->second->adding;
        return &it->second->object;
    }
    PDRIVER_OBJECT object = nullptr;
    status = StartNewDriverLocked(lock, service, true, &object);
    if (!NT_SUCCESS(status)) return nullptr;
    ++drivers_[FoldNarrow(service)]->adding;
    return object;
}

void IoManager::AddDeviceDone(PDRIVER_OBJECT driver) {
    std::lock_guard lock(mutex_);
    for (auto& [key, loaded] : drivers_)
        if (&loaded->object == driver && loaded->adding > 0) --loaded->adding;
}

NTSTATUS IoManager::UnloadDriver(const std::string& service) {
    std::unique_lock lock(mutex_);
    auto it = drivers_.find(FoldNarrow(service));
    if (it == drivers_.end() || it->second->data.internal) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second->object.DeviceObject != nullptr && it->second->object.DriverUnload == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    UnloadLocked(lock, it->first);
    return STATUS_SUCCESS;
}

void IoManager::UnloadLocked(std::unique_lock<std::mutex>& lock, const std::string& key) {
    auto it = drivers_.find(key);
    if (it == drivers_.end()) return;
    std::unique_ptr<LoadedDriver> driver = std::move(it->second);
    drivers_.erase(it);
    lock.unlock();
    if (driver->started && driver->object.DriverUnload != nullptr) driver->object.DriverUnload(&driver->object);
    if (!driver->data.internal) Log("driver " + driver->data.service + " unloaded");
    // A thread that completed the driver's last request may still be on its way out of the
    // driver's code: the library goes once none is. One still inside after the bound (a callback
    // that blocks) keeps the library mapped for good rather than return into unmapped code.
    if (!WaitUntilOutOfDriver(driver->data, 30000)) {
        Log("driver " + driver->data.service + ": a thread is still in its code; its library stays loaded");
        driver->data.library.Release();
    }
    driver->data.library.Reset();
    lock.lock();
}

void IoManager::DriverDeviceGone(PDRIVER_OBJECT driver) {
    // Nothing to do here: this runs inside the driver (IoDeleteDevice). The driver goes at the next
    // point where no thread can be in its code (UnloadUnusedDrivers).
    (void)driver;
}

void IoManager::UnloadUnusedDrivers() {
    std::unique_lock lock(mutex_);
    for (auto it = drivers_.begin(); it != drivers_.end();) {
        LoadedDriver& driver = *it->second;
        // A driver still starting (its lock-free DriverEntry) or about to get a device is in use.
        if (driver.data.pnp && driver.started && driver.adding == 0 && driver.data.devices == 0 &&
            driver.object.DeviceObject == nullptr) {
            std::string key = it->first;
            // The last device of a PnP driver is gone: Unload, then the library goes.
            UnloadLocked(lock, key);
            it = drivers_.lower_bound(key);
        } else {
            ++it;
        }
    }
}

// ------------------------------------------------------------------ devices and names

NTSTATUS IoManager::CreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, ULONG type,
                                 ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
    std::u16string text = FromUnicode(name);
    std::lock_guard lock(mutex_);
    if (!text.empty()) {
        std::u16string folded = FoldCase(text);
        for (PDEVICE_OBJECT other : devices_)
            if (FoldCase(other->Private->name) == folded) return STATUS_OBJECT_NAME_COLLISION;
    }
    auto* object = new (std::nothrow) DEVICE_OBJECT();
    if (object == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    object->Private = new KvDevicePrivate();
    object->Private->name = text;
    object->Private->extension.assign(extensionSize, 0);
    object->Private->devicePower.DeviceState = PowerDeviceD0;
    object->Private->systemPower.SystemState = PowerSystemWorking;
    object->Private->openers = DefaultDeviceOpeners(type);
    object->Size = sizeof(DEVICE_OBJECT);
    object->DriverObject = driver;
    object->DeviceExtension = extensionSize > 0 ? object->Private->extension.data() : nullptr;
    object->DeviceType = type;
    object->Characteristics = characteristics;
    object->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    object->StackSize = 1;
    object->NextDevice = driver->DeviceObject;
    driver->DeviceObject = object;
    ++driver->Private->devices;
    devices_.push_back(object);
    *device = object;
    return STATUS_SUCCESS;
}

void IoManager::DeleteDevice(PDEVICE_OBJECT device) {
    {
        std::lock_guard lock(mutex_);
        if (device->Private->deleted) {
            NoteFault("IoDeleteDevice twice");
            return;
        }
        device->Private->deleted = true;
        PDRIVER_OBJECT driver = device->DriverObject;
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice)
            if (*link == device) {
                *link = device->NextDevice;
                break;
            }
        devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
        // The interfaces of a physical device object go with it.
        for (auto it = interfaces_.begin(); it != interfaces_.end();)
            if (it->second.pdo == device) {
                if (it->second.enabled) links_.erase(LinkKey(it->second.link));
                it = interfaces_.erase(it);
            } else {
                ++it;
            }
    }
    // The device's own reference: it goes now unless a file, a request or a device above still
    // holds it, and then with the last of those.
    ReleaseDevice(device);
}

bool IoManager::DeviceDeleted(PDEVICE_OBJECT device) {
    std::lock_guard lock(mutex_);
    return device->Private->deleted;
}

void IoManager::ReleaseDevice(PDEVICE_OBJECT device) {
    // The count reaches zero once only, after IoDeleteDevice dropped the device's own reference:
    // the thread that takes it there is the only one still touching the object.
    if (device->Private->references.fetch_sub(1) != 1) return;
    PDRIVER_OBJECT driver = device->DriverObject;
    {
        std::lock_guard lock(mutex_);
        --driver->Private->devices;
    }
    delete device->Private;
    delete device;
    DriverDeviceGone(driver);
}

NTSTATUS IoManager::CreateLink(const std::u16string& link, const std::u16string& target, bool internal) {
    std::u16string key = LinkKey(link);
    if (key.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard lock(mutex_);
    if (links_.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
    links_[key] = {link, target, internal};
    return STATUS_SUCCESS;
}

NTSTATUS IoManager::DeleteLink(const std::u16string& link) {
    std::lock_guard lock(mutex_);
    return links_.erase(LinkKey(link)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PDEVICE_OBJECT IoManager::ResolveLocked(const std::u16string& path, std::u16string& rest) {
    std::size_t slash = path.find(u'\\');
    std::u16string name = path.substr(0, slash);
    rest = slash == std::u16string::npos ? std::u16string() : path.substr(slash);
    if (name.empty()) return nullptr;
    auto link = links_.find(FoldCase(name));
    if (link == links_.end()) return nullptr;
    std::u16string target = FoldCase(link->second.target);
    for (PDEVICE_OBJECT device : devices_)
        if (!device->Private->name.empty() && FoldCase(device->Private->name) == target) return device;
    return nullptr;
}

NTSTATUS IoManager::RegisterInterface(PDEVICE_OBJECT pdo, const GUID& guid, const std::u16string& reference,
                                      std::u16string& link) {
    if (pdo == nullptr || pdo->Private->node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::string instance = pdo->Private->node->instance;
    for (auto& c : instance)
        if (c == '\\') c = '#';
    std::string classGuid = GuidText(guid);
    link = ToWide("\\??\\" + instance + "#" + classGuid);
    if (!reference.empty()) link += u"\\" + reference;
    std::lock_guard lock(mutex_);
    auto [it, added] = interfaces_.try_emplace(FoldCase(link));
    if (added) it->second = {link, classGuid, pdo, false};
    return STATUS_SUCCESS;
}

NTSTATUS IoManager::SetInterfaceState(const std::u16string& link, bool enable) {
    std::string classGuid;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        auto it = interfaces_.find(FoldCase(link));
        if (it == interfaces_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        Interface& entry = it->second;
        if (entry.enabled == enable) return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
        std::u16string key = LinkKey(entry.link);
        if (enable) {
            if (links_.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
            links_[key] = {entry.link, entry.pdo->Private->name};
        } else {
            links_.erase(key);
        }
        entry.enabled = enable;
        classGuid = entry.classGuid;
        path = "\\\\?\\" + ToNarrow(entry.link).substr(4);
    }
    std::lock_guard lock(listenerMutex_);
    if (interfaceListener_) interfaceListener_(classGuid, path, enable);
    return STATUS_SUCCESS;
}

void IoManager::SetInterfaceListener(InterfaceListener listener) {
    std::lock_guard lock(listenerMutex_);
    interfaceListener_ = std::move(listener);
}

std::string IoManager::InterfaceKeyPath(const std::u16string& link) {
    std::lock_guard lock(mutex_);
    auto it = interfaces_.find(FoldCase(link));
    if (it == interfaces_.end()) return {};
    std::string name = ToNarrow(it->second.link);  // "\??\USB#...#{guid}"
    std::string keyName = "##?#" + name.substr(4);
    for (auto& c : keyName)
        if (c == '\\') c = '#';
    return "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + it->second.classGuid + "\\" + keyName +
           "\\#\\Device Parameters";
}

std::vector<std::string> IoManager::EnabledInterfaces(const std::string& classGuid) {
    std::vector<std::string> paths;
    std::string wanted = FoldNarrow(classGuid);
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : interfaces_)
        if (entry.enabled && FoldNarrow(entry.classGuid) == wanted)
            paths.push_back("\\\\?\\" + ToNarrow(entry.link).substr(4));
    return paths;
}

PKEVENT IoManager::CreateNamedEvent(const std::u16string& name, EVENT_TYPE type, PHANDLE handle) {
    static const std::u16string prefix = u"\\BASENAMEDOBJECTS\\";
    std::u16string folded = FoldCase(name);
    if (!folded.starts_with(prefix) || name.size() == prefix.size()) return nullptr;
    std::string objectName = "Global\\" + ToNarrow(name.substr(prefix.size()));
    NamedEventProvider::Shared shared;
    if (!options_.namedEvents->Open(objectName, type == NotificationEvent, shared)) return nullptr;
    auto* event = new NamedEvent();
    event->destroy = DestroyNamedEvent;
    event->provider = options_.namedEvents;
    event->id = shared.id;
    KeInitializeEvent(&event->event, type, FALSE);
    event->event.Word = shared.word;
    event->event.WaiterCount = shared.waiters;
    event->event.WakeCount = shared.wakes;
    event->event.ReaderWakes = shared.readerWakes;
    *handle = InsertKernelHandle(std::make_shared<EventHandle>(event));
    DereferenceObject(event);  // the handle holds it
    return &event->event;
}

// ------------------------------------------------------------------ IRP bookkeeping

void IoManager::TrackIrp(PIRP irp) {
    std::lock_guard lock(irpMutex_);
    liveIrps_[irp] = true;
}

bool IoManager::UntrackIrp(PIRP irp) {
    std::lock_guard lock(irpMutex_);
    return liveIrps_.erase(irp) != 0;
}

bool IoManager::BeginCompletion(PIRP irp) {
    std::lock_guard lock(irpMutex_);
    if (liveIrps_.count(irp) == 0 || irp->Private->completing) return false;
    irp->Private->completing = true;
    return true;
}

void IoManager::EndCompletion(PIRP irp) {
    std::lock_guard lock(irpMutex_);
    irp->Private->completing = false;
}

NTSTATUS IoManager::SendAndWait(PDEVICE_OBJECT device, PIRP irp) {
    IofCallDriver(device, irp);
    KeWaitForSingleObject(&irp->Private->done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// ------------------------------------------------------------------ user requests

void IoManager::AddProcessLocked(const ProcessIdentity& process) {
    auto& entry = processes_[process.key];
    if (!entry) {
        entry = std::make_unique<Process>();
        entry->identity = process;
    }
}

void IoManager::AddProcess(const ProcessIdentity& process, platform::UniqueFd end) {
    std::lock_guard lock(mutex_);
    AddProcessLocked(process);
    Process& entry = *processes_[process.key];
    if (!entry.end) entry.end = std::move(end);
}

void IoManager::SetCompletionSink(const ProcessIdentity& process, std::shared_ptr<ReplySink> sink) {
    std::lock_guard lock(mutex_);
    AddProcessLocked(process);
    processes_[process.key]->completions = std::move(sink);
}

void IoManager::Submit(const ProcessIdentity& process, DeviceRequest request, std::shared_ptr<ReplySink> sink) {
    AddProcess(process);
    auto shared = std::make_shared<DeviceRequest>(std::move(request));
    workers_->Queue([this, process, shared, sink] { Run(process, *shared, sink); });
}

namespace {
void* DataOrNull(std::vector<std::uint8_t>& buffer) { return buffer.empty() ? nullptr : buffer.data(); }

void Answer(const std::shared_ptr<ReplySink>& sink, std::uint64_t cookie, NTSTATUS status,
            std::uint64_t information = 0) {
    DeviceReplyHeader reply;
    reply.cookie = cookie;
    reply.status = status;
    reply.information = information;
    sink->Send(reply, nullptr, 0);
}
}  // namespace

void IoManager::Run(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink) {
    switch (static_cast<DeviceOp>(request.header.op)) {
        case DeviceOp::Open:
            Open(process, request, sink);
            break;
        case DeviceOp::Read:
        case DeviceOp::Write:
        case DeviceOp::Control:
            Transfer(process, request, sink);
            break;
        case DeviceOp::Cancel:
            Cancel(process, request, sink);
            break;
        case DeviceOp::Close:
            Close(process, request, sink);
            break;
        default:
            Answer(sink, request.header.cookie, STATUS_INVALID_PARAMETER);
    }
}

namespace {
// How long an open waits for the files of a process that has ended to be closed: their requests are
// cancelled and their cleanup runs at once, so only a driver that never finishes them makes it last.
constexpr auto kGoneFilesBound = std::chrono::seconds(10);
}  // namespace

void IoManager::SettleEndedHolders(const std::u16string& path, std::uint64_t opener) {
    // A process is seen ended (its handle signalled, its id gone) before the host has noticed its end
    // and closed its files; a program that takes over a device from a holder it found dead would find
    // the device still held. So an open ends such holders of the device itself, and waits for the
    // files of every holder that went until they are closed.
    PDEVICE_OBJECT top = nullptr;
    std::vector<std::uint64_t> ended;
    {
        std::lock_guard lock(mutex_);
        std::u16string rest;
        PDEVICE_OBJECT device = ResolveLocked(path, rest);
        if (device == nullptr) return;
        top = TopOfStack(device);
        for (auto& [key, process] : processes_) {
            if (key == opener || !process->end) continue;
            bool holds = false;
            for (const auto& [value, file] : process->handles) holds = holds || file->top == top;
            for (const FileRecord* file : process->closing) holds = holds || file->top == top;
            if (holds && process->Ended()) ended.push_back(key);
        }
        if (ended.empty() && goneFiles_.count(top) == 0) return;
    }
    for (std::uint64_t key : ended) ProcessGone(key);
    std::unique_lock lock(mutex_);
    if (!goneFilesClosed_.wait_for(lock, kGoneFilesBound, [&] { return goneFiles_.count(top) == 0; }))
        Log("open: the files of an ended process are still not closed; the open goes on");
}

void IoManager::Open(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink) {
    std::u16string path = ToWide(std::string(request.input.begin(), request.input.end()));
    std::uint32_t handle = request.header.handle;
    SettleEndedHolders(path, process.key);
    auto file = std::make_unique<FileRecord>();
    {
        std::lock_guard lock(mutex_);
        // Only a known process opens: one that went (its requests may still run) never comes back.
        auto known = processes_.find(process.key);
        if (known == processes_.end() || handle == 0 || known->second->handles.count(handle) != 0) {
            Answer(sink, request.header.cookie, STATUS_INVALID_HANDLE);
            return;
        }
        std::u16string rest;
        PDEVICE_OBJECT device = ResolveLocked(path, rest);
        if (device == nullptr) {
            Answer(sink, request.header.cookie, STATUS_OBJECT_NAME_NOT_FOUND);
            return;
        }
        PDEVICE_OBJECT top = TopOfStack(device);
        // Every device of the stack, from the one named up, lets the opener in (its security
        // descriptor, checked against the credentials the host took from the process).
        for (PDEVICE_OBJECT d = device; d != nullptr; d = d->AttachedDevice)
            if (!MayOpenDevice(d->Private->openers, process.uid)) {
                Answer(sink, request.header.cookie, STATUS_ACCESS_DENIED);
                return;
            }
        // The open counts on the device node before its CREATE goes out, in the same step that
        // finds opens allowed: a removal that starts while the driver opens waits for the file.
        DeviceNode* node = PnpManager::NodeOf(device);
        if (device->Private->deleted || (node != nullptr && !pnp_->CountOpen(node))) {
            Answer(sink, request.header.cookie, STATUS_DELETE_PENDING);
            return;
        }
        if (top->Flags & DO_EXCLUSIVE) {
            for (auto& [key, other] : processes_)
                for (auto& [value, otherFile] : other->handles)
                    if (otherFile->top == top) {
                        if (node != nullptr) pnp_->FileClosed(node);
                        Answer(sink, request.header.cookie, STATUS_ACCESS_DENIED);
                        return;
                    }
        }
        file->node = node;
        file->name = rest;
        file->process = process.key;
        file->handle = handle;
        file->top = top;
        file->object.Size = sizeof(FILE_OBJECT);
        file->object.DeviceObject = device;
        file->object.OpenerProcessId = process.pid;
        file->object.OpenerUserId = process.uid;
        file->object.Private = &file->privateData;
        file->privateData.record = file.get();
        file->object.FileName.Buffer = file->name.empty() ? nullptr : file->name.data();
        file->object.FileName.Length = static_cast<USHORT>(file->name.size() * sizeof(WCHAR));
        file->object.FileName.MaximumLength = file->object.FileName.Length;
        device->Private->references.fetch_add(1);
        top->Private->references.fetch_add(1);
        ++files_;
    }
    NTSTATUS status = SendFileRequest(file.get(), IRP_MJ_CREATE, UserMode);
    if (!NT_SUCCESS(status)) {
        // A failed open leaves no file object: no cleanup, no close. Its count on the node goes
        // back, which lets a removal that waited for it go on.
        PDEVICE_OBJECT device = file->object.DeviceObject;
        PDEVICE_OBJECT top = file->top;
        {
            std::lock_guard lock(mutex_);
            --files_;
        }
        if (file->node != nullptr) pnp_->FileClosed(file->node);
        ReleaseDevice(top);
        ReleaseDevice(device);
        UnloadUnusedDrivers();
        Answer(sink, request.header.cookie, status);
        return;
    }
    std::uint64_t flags = (file->top->Flags & DO_DIRECT_IO) ? syshost::kDeviceDirectIo : 0;
    {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(process.key);
        // Another open of the same handle value may have finished meanwhile (opens run on workers):
        // the later one loses, or the earlier file would be lost with its device references.
        if (it != processes_.end() && it->second->handles.emplace(handle, file.get()).second) {
            file.release();
            Answer(sink, request.header.cookie, status, flags);
            return;
        }
        if (it == processes_.end()) MarkGoneLocked(file.get());
    }
    // The process went while the driver opened, or the handle value was taken: the file is cleaned up
    // and closed at once.
    FileRecord* orphan = file.release();
    CloseFile(orphan);
    Answer(sink, request.header.cookie, STATUS_INVALID_HANDLE);
}

void IoManager::Transfer(const ProcessIdentity& process, DeviceRequest& request,
                         const std::shared_ptr<ReplySink>& sink) {
    const auto& h = request.header;
    auto op = static_cast<DeviceOp>(h.op);
    FileRecord* file = nullptr;
    auto user = std::make_shared<UserRequest>();
    user->overlapped = (h.flags & syshost::kDeviceOverlapped) != 0;
    if (user->overlapped && (h.flags & syshost::kDeviceSetsEvent) != 0) user->event = h.reserved;
    user->asCompletion = user->event != 0 && (h.flags & syshost::kDeviceAnswerAsCompletion) != 0;
    user->cookie = h.cookie;
    user->thread = h.thread;
    user->sink = sink;
    PIRP irp = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(process.key);
        if (it != processes_.end()) {
            auto f = it->second->handles.find(h.handle);
            if (f != it->second->handles.end()) file = f->second;
            user->completions = it->second->completions;
        }
        if (file == nullptr) {
            AnswerAtOnce(*user, STATUS_INVALID_HANDLE);
            return;
        }
        if (user->overlapped && !user->completions) {
            Answer(sink, h.cookie, STATUS_INVALID_PARAMETER);
            return;
        }
        if (user->asCompletion && it->second->CancelledEarly(h.handle, h.cookie)) {
            AnswerAtOnce(*user, STATUS_CANCELLED);
            return;
        }
        irp = AllocateIrp(file->top->StackSize, IrpKind::User);
        irp->Private->user = user;
        irp->Private->file = file;
        {
            std::lock_guard requests(file->requestsMutex);
            file->pending.push_back(irp);
        }
        file->top->Private->references.fetch_add(1);
        irp->Private->target = file->top;
    }
    KvIrpPrivate* p = irp->Private;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = &file->object;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->FileObject = &file->object;
    bool direct = (file->top->Flags & DO_DIRECT_IO) != 0;
    bool buffered = (file->top->Flags & DO_BUFFERED_IO) != 0;
    auto setDirect = [&](std::vector<std::uint8_t>& buffer) {
        p->mdl.StartVa = p->mdl.MappedSystemVa = DataOrNull(buffer);
        p->mdl.ByteCount = static_cast<ULONG>(buffer.size());
        irp->MdlAddress = buffer.empty() ? nullptr : &p->mdl;
    };
    // The data of a read or write: described by an MDL (direct I/O), or as the system buffer
    // (buffered I/O) or the user buffer (neither).
    auto setData = [&] {
        if (direct)
            setDirect(p->directBuffer);
        else if (buffered)
            irp->AssociatedIrp.SystemBuffer = DataOrNull(p->directBuffer);
        else
            irp->UserBuffer = DataOrNull(p->directBuffer);
    };
    if (op == DeviceOp::Read) {
        user->major = IRP_MJ_READ;
        next->MajorFunction = IRP_MJ_READ;
        next->Parameters.Read.Length = h.outLength;
        next->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(h.offset);
        p->directBuffer = std::move(request.output);
        p->directBuffer.resize(h.outLength, 0);
        setData();
    } else if (op == DeviceOp::Write) {
        user->major = IRP_MJ_WRITE;
        next->MajorFunction = IRP_MJ_WRITE;
        next->Parameters.Write.Length = static_cast<ULONG>(request.input.size());
        next->Parameters.Write.ByteOffset.QuadPart = static_cast<LONGLONG>(h.offset);
        p->directBuffer = std::move(request.input);
        setData();
    } else {
        user->major = IRP_MJ_DEVICE_CONTROL;
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = h.code;
        next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(request.input.size());
        next->Parameters.DeviceIoControl.OutputBufferLength = h.outLength;
        ULONG method = METHOD_FROM_CTL_CODE(h.code);
        if (method == METHOD_BUFFERED) {
            p->systemBuffer = std::move(request.input);
            p->systemBuffer.resize(std::max<std::size_t>(p->systemBuffer.size(), h.outLength), 0);
            irp->AssociatedIrp.SystemBuffer = DataOrNull(p->systemBuffer);
        } else {
            p->systemBuffer = std::move(request.input);
            p->directBuffer = std::move(request.output);
            p->directBuffer.resize(h.outLength, 0);
            if (method == METHOD_NEITHER) {
                next->Parameters.DeviceIoControl.Type3InputBuffer = DataOrNull(p->systemBuffer);
                irp->UserBuffer = DataOrNull(p->directBuffer);
            } else {
                irp->AssociatedIrp.SystemBuffer = DataOrNull(p->systemBuffer);
                setDirect(p->directBuffer);
            }
        }
    }
    {
        // Completions the call produced run before the answer: a device that answers at once has
        // its request answered in the same reply, with no hand-over. The completions of other
        // requests go out first: their waiters (woken by the host itself) start while this caller
        // gets its answer, which its thread on this processor would otherwise take first.
        DeferredWorkScope scope;
        IofCallDriver(file->top, irp);
    }
    // Whoever comes second, the dispatch's return or the completion, answers.
    std::lock_guard lock(user->mutex);
    user->dispatchReturned = true;
    if (user->completed && user->asCompletion) {
        user->completions->SendCompletion(user->reply, user->data.data(), user->data.size(), user->event);
    } else if (user->completed) {
        user->sink->Send(user->reply, user->data.data(), user->data.size());
    } else if (user->overlapped && !user->asCompletion) {
        Answer(user->sink, user->cookie, STATUS_PENDING);
    }
}

void IoManager::AnswerAtOnce(UserRequest& user, NTSTATUS status) {
    if (!user.asCompletion || !user.completions) {
        Answer(user.sink, user.cookie, status);
        return;
    }
    DeviceReplyHeader reply;
    reply.cookie = user.cookie;
    reply.status = status;
    user.completions->SendCompletion(reply, nullptr, 0, user.event);
}

void IoManager::FinishUserIrp(PIRP irp) {
    KvIrpPrivate* p = irp->Private;
    std::shared_ptr<UserRequest> user = p->user;
    FileRecord* file = p->file;
    // The request leaves the file and, when it was the last of a closing file, the close is claimed
    // in the same step: a close running meanwhile could otherwise free the file first. It leaves
    // before its answer goes out: a caller that has its answer and then closes the handle finds no
    // request of its own left on the file, and the close runs in full before that close is answered
    // (left on the file a moment longer, it put the close off, which was then answered first).
    bool closeNow = false;
    {
        std::lock_guard lock(file->requestsMutex);
        file->pending.erase(std::remove(file->pending.begin(), file->pending.end(), irp), file->pending.end());
        closeNow = ClaimCloseLocked(file);
    }
    {
        std::lock_guard lock(user->mutex);
        user->reply.cookie = user->cookie;
        user->reply.status = irp->IoStatus.Status;
        user->reply.information = irp->IoStatus.Information;
        // Output travels back: the whole direct buffer, or what the driver reported of a system buffer.
        const std::vector<std::uint8_t>* source = nullptr;
        std::size_t bytes = 0;
        if (!NT_ERROR(irp->IoStatus.Status)) {
            if (user->major == IRP_MJ_READ) {
                source = &p->directBuffer;
                bytes = irp->MdlAddress != nullptr ? p->directBuffer.size()
                                                   : std::min<std::size_t>(irp->IoStatus.Information,
                                                                           p->directBuffer.size());
            } else if (user->major == IRP_MJ_DEVICE_CONTROL) {
                PIO_STACK_LOCATION first = irp->Stack + irp->StackCount - 1;
                ULONG method = METHOD_FROM_CTL_CODE(first->Parameters.DeviceIoControl.IoControlCode);
                if (method == METHOD_BUFFERED) {
                    source = &p->systemBuffer;
                    bytes = std::min<std::size_t>(
                        {irp->IoStatus.Information, p->systemBuffer.size(),
                         static_cast<std::size_t>(first->Parameters.DeviceIoControl.OutputBufferLength)});
                } else {
                    source = &p->directBuffer;
                    bytes = p->directBuffer.size();
                }
            }
        }
        if (source != nullptr) user->data.assign(source->begin(), source->begin() + static_cast<std::ptrdiff_t>(bytes));
        user->reply.dataLength = static_cast<std::uint32_t>(user->data.size());
        user->completed = true;
        if (user->dispatchReturned) {
            if (user->overlapped) {
                if (user->completions)
                    user->completions->SendCompletion(user->reply, user->data.data(), user->data.size(), user->event);
            } else {
                user->sink->Send(user->reply, user->data.data(), user->data.size());
            }
        }
    }
    PDEVICE_OBJECT target = p->target;
    FreeIrp(irp);
    ReleaseDevice(target);
    // CLOSE goes out from a worker, never from inside the completion of a driver's request.
    if (closeNow) workers_->Queue([this, file] { FinishClose(file); });
}

std::vector<PIRP> IoManager::CollectRequestsLocked(FileRecord* file, std::uint32_t thread, std::uint64_t cookie,
                                                  bool all) {
    std::vector<PIRP> victims;
    std::lock_guard requests(file->requestsMutex);
    for (PIRP irp : file->pending) {
        const UserRequest& user = *irp->Private->user;
        if (all || (cookie != 0 ? user.cookie == cookie : user.thread == thread)) {
            irp->Private->references.fetch_add(1);
            victims.push_back(irp);
        }
    }
    return victims;
}

void IoManager::CancelRequests(const std::vector<PIRP>& victims) {
    for (PIRP irp : victims) {
        IoCancelIrp(irp);
        ReleaseIrp(irp);
    }
}

void IoManager::Cancel(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink) {
    const auto& h = request.header;
    std::vector<PIRP> victims;
    {
        std::lock_guard lock(mutex_);
        FileRecord* file = nullptr;
        auto it = processes_.find(process.key);
        if (it != processes_.end()) {
            auto f = it->second->handles.find(h.handle);
            if (f != it->second->handles.end()) file = f->second;
        }
        if (file == nullptr) {
            Answer(sink, h.cookie, STATUS_INVALID_HANDLE);
            return;
        }
        const bool all = (h.flags & syshost::kDeviceCancelAll) != 0;
        victims = CollectRequestsLocked(file, h.thread, h.offset, all);
        if (victims.empty()) it->second->NoteEarlyCancel(h.handle, all ? h.cookie : 0, h.offset);
    }
    bool found = !victims.empty();
    CancelRequests(victims);
    Answer(sink, h.cookie, found || h.offset == 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND);
}

void IoManager::Close(const ProcessIdentity& process, DeviceRequest& request, const std::shared_ptr<ReplySink>& sink) {
    FileRecord* file = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(process.key);
        if (it != processes_.end()) {
            auto f = it->second->handles.find(request.header.handle);
            if (f != it->second->handles.end()) {
                file = f->second;
                it->second->handles.erase(f);
                it->second->closing.insert(file);
            }
        }
    }
    if (file == nullptr) {
        Answer(sink, request.header.cookie, STATUS_INVALID_HANDLE);
        return;
    }
    CloseFile(file);
    Answer(sink, request.header.cookie, STATUS_SUCCESS);
}

NTSTATUS IoManager::SendFileRequest(FileRecord* file, UCHAR major, KPROCESSOR_MODE mode) {
    PIRP irp = AllocateIrp(file->top->StackSize, IrpKind::Internal);
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = &file->object;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &file->object;
    NTSTATUS status = SendAndWait(file->top, irp);
    FreeIrp(irp);
    return status;
}

void IoManager::CloseFile(FileRecord* file) {
    SendFileRequest(file, IRP_MJ_CLEANUP, KernelMode);
    {
        std::lock_guard lock(file->requestsMutex);
        file->closing = true;
        if (!file->pending.empty() || file->closed) return;
        file->closed = true;
    }
    FinishClose(file);
}

bool IoManager::ClaimCloseLocked(FileRecord* file) {
    if (!file->closing || !file->pending.empty() || file->closed) return false;
    file->closed = true;
    return true;
}

void IoManager::FinishClose(FileRecord* file) {
    SendFileRequest(file, IRP_MJ_CLOSE, KernelMode);
    PDEVICE_OBJECT device = file->object.DeviceObject;
    PDEVICE_OBJECT top = file->top;
    DeviceNode* node = file->node;
    bool wasGone = false;
    {
        std::lock_guard lock(mutex_);
        --files_;
        if (auto it = processes_.find(file->process); it != processes_.end()) it->second->closing.erase(file);
        if (file->ofGoneProcess) {
            wasGone = true;
            if (auto gone = goneFiles_.find(top); gone != goneFiles_.end() && --gone->second == 0) goneFiles_.erase(gone);
        }
    }
    if (wasGone) goneFilesClosed_.notify_all();
    delete file;
    if (node != nullptr) pnp_->FileClosed(node);
    ReleaseDevice(top);
    ReleaseDevice(device);
    UnloadUnusedDrivers();
}

void IoManager::MarkGoneLocked(FileRecord* file) {
    if (file->ofGoneProcess) return;
    file->ofGoneProcess = true;
    ++goneFiles_[file->top];
}

void IoManager::ProcessGone(std::uint64_t key) {
    std::unique_ptr<Process> process;
    // Every request it issued is cancelled first, on the handles it still has and on those it closed
    // already (as an ending thread's requests are), then each open file is cleaned up; CLOSE follows
    // the last request. The requests are taken in the same step that takes the process out: a closing
    // file is freed once it leaves the process's list, which it can no longer do after that.
    std::vector<PIRP> victims;
    {
        std::lock_guard lock(mutex_);
        auto it = processes_.find(key);
        if (it == processes_.end()) return;
        process = std::move(it->second);
        processes_.erase(it);
        for (auto& [handle, file] : process->handles) {
            MarkGoneLocked(file);
            auto more = CollectRequestsLocked(file, 0, 0, true);
            victims.insert(victims.end(), more.begin(), more.end());
        }
        for (FileRecord* file : process->closing) {
            MarkGoneLocked(file);
            auto more = CollectRequestsLocked(file, 0, 0, true);
            victims.insert(victims.end(), more.begin(), more.end());
        }
        process->closing.clear();
    }
    CancelRequests(victims);
    for (auto& [handle, file] : process->handles) CloseFile(file);
}

KernelCounts IoManager::Count() {
    KernelCounts counts;
    {
        std::lock_guard lock(irpMutex_);
        counts.irps = static_cast<std::uint32_t>(liveIrps_.size());
        counts.faults = faults_.load();
        if (!faultText_.empty()) counts.detail += "faults: " + faultText_ + "\n";
    }
    std::lock_guard lock(mutex_);
    for (const auto& [key, link] : links_)
        if (!link.internal) {
            ++counts.links;
            counts.detail += "link " + ToNarrow(link.name) + "\n";
        }
    for (const auto& [key, entry] : interfaces_)
        if (entry.enabled) {
            ++counts.interfaces;
            counts.detail += "interface " + ToNarrow(entry.link) + "\n";
        }
    counts.threads = CountRunningSystemThreads();
    PoolCounts pool = CountPool();
    counts.poolBlocks = pool.blocks;
    if (pool.blocks != 0) counts.detail += "pool " + pool.tags + "\n";
    for (PDEVICE_OBJECT device : devices_)
        if (!device->DriverObject->Private->internal) ++counts.devices;
    counts.files = files_;
    for (const auto& [key, driver] : drivers_)
        if (!driver->data.internal) ++counts.drivers;
    return counts;
}

}  // namespace kernel
