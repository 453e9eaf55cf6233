// The kernel's own records behind the driver-visible objects, and the helpers its parts share.
// Private to platform/kernel: drivers see only wdm.h and usb.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/library.h"
#include "platform/kernel/wdm.h"

namespace kernel {

class IoManager;
struct DeviceNode;
struct UserRequest;
struct FileRecord;

// u16 text helpers (kernel names are wide).
std::u16string ToWide(const std::string& text);
std::string ToNarrow(const std::u16string& text);
std::u16string FromUnicode(PCUNICODE_STRING text);
std::u16string FoldCase(std::u16string text);
// Allocates a UNICODE_STRING's buffer in pool (freed with RtlFreeUnicodeString).
bool MakeUnicode(const std::u16string& text, PUNICODE_STRING out);

// A referenced kernel object (thread, named event): its event first, so that a wait on the object
// waits on that event; dropped with its last reference.
struct KvObject {
    KEVENT event;
    std::atomic<int> references{1};
    void (*destroy)(KvObject* object) = nullptr;
};
void ReferenceObject(KvObject* object);
void DereferenceObject(KvObject* object);

// Faults a driver committed (IRP completed twice, ...): counted for the teardown check, logged.
void NoteDriverFault(const std::string& what);

}  // namespace kernel

struct KvDriverPrivate {
    std::string service;
    platform::Library library;
    std::u16string registryPath;  // "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<service>"
    std::u16string driverName;    // "\Driver\<service>"
    DRIVER_EXTENSION extension{};
    bool internal = false;  // the kernel's own bus drivers
    bool pnp = false;       // loaded for a device (unloaded with its last device)
    int devices = 0;
    std::atomic<int> calls{0};  // threads in its dispatch routines
};

struct KvDevicePrivate {
    std::u16string name;  // "\Device\..." or empty
    PDEVICE_OBJECT attachedTo = nullptr;  // the device below
    kernel::DeviceNode* node = nullptr;   // physical device objects of a device node
    // The device's own reference (dropped by IoDeleteDevice), file objects, requests in flight and
    // the device attached above: the object is freed by whoever drops the last one.
    std::atomic<int> references{1};
    bool deleted = false;
    std::vector<std::uint8_t> extension;
    POWER_STATE systemPower{};
    POWER_STATE devicePower{};
    std::uint8_t openers = 0;  // who may open it (kernel::DeviceOpeners), from its security descriptor
};

enum class IrpKind : std::uint8_t {
    Allocated,  // IoAllocateIrp: its creator stops completion and frees it
    Built,      // IoBuildDeviceIoControlRequest: the I/O manager finishes it
    User,       // a user-mode process's request
    Power,      // PoRequestPowerIrp
    Internal,   // the kernel's own synchronous requests (create, cleanup, close, PnP, power)
};

struct KvIrpPrivate {
    IrpKind kind = IrpKind::Allocated;
    bool completing = false;  // inside or after completion (until reuse or a stop of completion)
    std::atomic<int> references{1};
    // Built: where the output goes, and the method.
    void* outputBuffer = nullptr;
    ULONG outputLength = 0;
    bool copyOutput = false;
    // Buffers the I/O manager owns for the request.
    std::vector<std::uint8_t> systemBuffer;
    std::vector<std::uint8_t> directBuffer;
    MDL mdl{};
    // User and internal requests.
    std::shared_ptr<kernel::UserRequest> user;
    kernel::FileRecord* file = nullptr;
    PDEVICE_OBJECT target = nullptr;  // holds one reference while in flight
    // Internal: set when done.
    KEVENT done{};
    // Power.
    PREQUEST_POWER_COMPLETE powerCompletion = nullptr;
    PVOID powerContext = nullptr;
    POWER_STATE powerState{};
    UCHAR powerMinor = 0;
    PDEVICE_OBJECT powerDevice = nullptr;
};

struct KvFilePrivate {
    kernel::FileRecord* record = nullptr;
};
