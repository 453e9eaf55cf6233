// The driver API of the system host's I/O manager: the WDM-shaped types and calls that a driver
// (a shared library the host loads) is written against. Objects, IRPs with stack locations and
// completion, cancellation, kernel events and waits, locks, interlocked operations, system threads,
// pool, names (symbolic links, device interfaces), the registry, PnP and power.
// This is our own small kernel, not a copy of any platform header; only what our drivers use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"

namespace syshost {
struct WakeCount;
}

#define KV_KERNEL_API extern "C" __attribute__((visibility("default")))

// Scalar types.
using UCHAR = std::uint8_t;
using CHAR = char;
using CCHAR = char;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using CSHORT = std::int16_t;
using ULONG64 = std::uint64_t;
using LONG64 = std::int64_t;
using BOOLEAN = std::uint8_t;
using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PWCHAR = WCHAR*;
using PUCHAR = UCHAR*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PUSHORT = USHORT*;
using PCHAR = CHAR*;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPRIORITY = LONG;
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
using ACCESS_MASK = ULONG;
using KAFFINITY = ULONG_PTR;
using LOGICAL = ULONG;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PVOID = void*;

enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6, Suspended = 5 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KPRIORITY IO_NO_INCREMENT = 0;
inline constexpr KPRIORITY EVENT_INCREMENT = 1;

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// Counted strings. Length and MaximumLength count bytes, not characters; no terminator is needed.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

// Doubly linked lists with a head.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Flink = head->Flink;
    entry->Blink = head;
    head->Flink->Blink = entry;
    head->Flink = entry;
}
inline bool RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY previous = entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    return next == previous;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// Object attributes for registry keys and threads.
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags,
                                       HANDLE root, PVOID security) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher objects. A KEVENT lives where the driver puts it (device extension, pool) and must
// not move while in use. A named event (IoCreateNotificationEvent) is the object manager's event
// of that name: user-mode processes set and wait on the very same state.
struct KEVENT {
    std::atomic<ULONG> State;    // bit 0 signalled; a notification event counts its sets above it
    std::atomic<ULONG> Waiters;  // sleepers on State
    ULONG Type;                  // EVENT_TYPE
    std::atomic<ULONG>* Word;    // the word in use: &State, or a named event's shared word
    std::atomic<ULONG>* WaiterCount;
    syshost::WakeCount* WakeCount;   // a named event's count of wakes by those who may set it; else null
    std::atomic<ULONG>* ReaderWakes;  // a named event's count for sleepers that may only read it, if any
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// A fast mutex: not recursive, owned by one thread at a time.
struct FAST_MUTEX {
    std::atomic<ULONG> Count;  // 0 free, 1 held, 2 held with sleepers
    PVOID Owner;
};
using PFAST_MUTEX = FAST_MUTEX*;

// The thread object behind a system thread's handle (after ObReferenceObjectByHandle); waiting on it
// waits for the thread's end.
struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PEPROCESS = void*;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// ---------------------------------------------------------------------------------------------
// Memory descriptor of a request's buffer (direct I/O). MmGetSystemAddressForMdlSafe gives the
// address at which the driver reads and writes it.
struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;

// ---------------------------------------------------------------------------------------------
// Power.
enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
};
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
enum POWER_ACTION { PowerActionNone = 0, PowerActionSleep = 2, PowerActionHibernate = 3, PowerActionShutdown = 4 };
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

// The device capabilities record (64 bytes) of IRP_MN_QUERY_CAPABILITIES.
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

// IRP_MN_QUERY_DEVICE_RELATIONS: a bus driver answers BusRelations with its present children in a
// DEVICE_RELATIONS block from the pool (Information), which the PnP manager frees. The manager holds
// no reference on them: a reported physical device object lives until the manager's REMOVE for it.
enum DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations = 1,
    PowerRelations = 2,
    RemovalRelations = 3,
    TargetDeviceRelation = 4
};
struct DEVICE_RELATIONS;

// IRP_MN_QUERY_ID: the bus driver answers with a pool string (Information), a multi-string for the
// hardware identifiers; the PnP manager frees it.
enum BUS_QUERY_ID_TYPE { BusQueryDeviceID = 0, BusQueryHardwareIDs = 1, BusQueryCompatibleIDs = 2, BusQueryInstanceID = 3 };

// IRP_MN_QUERY_PNP_DEVICE_STATE bits.
using PNP_DEVICE_STATE = ULONG;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_DISABLED = 0x1;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_DONT_DISPLAY_IN_UI = 0x2;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_FAILED = 0x4;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_REMOVED = 0x8;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED = 0x10;
inline constexpr PNP_DEVICE_STATE PNP_DEVICE_NOT_DISABLEABLE = 0x20;

// ---------------------------------------------------------------------------------------------
// Objects.
struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PFILE_OBJECT = FILE_OBJECT*;
using PIRP = IRP*;

using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
using PDRIVER_INITIALIZE = DRIVER_INITIALIZE*;
using DRIVER_ADD_DEVICE = NTSTATUS(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
using PDRIVER_ADD_DEVICE = DRIVER_ADD_DEVICE*;
using DRIVER_UNLOAD = void(PDRIVER_OBJECT DriverObject);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;
using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
using DRIVER_CANCEL = void(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using KSTART_ROUTINE = void(PVOID StartContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;
using REQUEST_POWER_COMPLETE = void(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
using PREQUEST_POWER_COMPLETE = REQUEST_POWER_COMPLETE*;

// Major functions.
inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// PnP minor functions.
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
inline constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Power minor functions.
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// Device object flags.
inline constexpr ULONG DO_BUFFERED_IO = 0x00000004;
inline constexpr ULONG DO_EXCLUSIVE = 0x00000008;
inline constexpr ULONG DO_DIRECT_IO = 0x00000010;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
inline constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
inline constexpr ULONG DO_POWER_INRUSH = 0x00004000;

inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr ULONG FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
inline constexpr ULONG FILE_DEVICE_SMARTCARD = 0x00000031;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;
inline constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x00000080;

// Control codes: device type, function, method, access.
inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;
inline constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) { return code & 3; }
inline constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG code) { return code >> 16; }

// Stack location control bits.
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

inline constexpr CCHAR MAXIMUM_VOLUME_LABEL_LENGTH = 32;

struct KvDriverPrivate;
struct KvDevicePrivate;
struct KvFilePrivate;
struct KvIrpPrivate;

struct DRIVER_EXTENSION {
    DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, linked through NextDevice
    ULONG Flags;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    KvDriverPrivate* Private;  // the I/O manager's own
};

struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;     // next device of the same driver
    PDEVICE_OBJECT AttachedDevice;  // the device attached above this one
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;  // stack locations an IRP to this device needs (this device and those below)
    ULONG AlignmentRequirement;
    KvDevicePrivate* Private;
};

struct DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];  // Count of them
};
using PDEVICE_RELATIONS = DEVICE_RELATIONS*;

struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
    BOOLEAN DeletePending;
    ULONG Flags;
    // What followed the device's name in the open path ("\cardsvc" for "\\.\vrnx_dev_01\cardsvc");
    // empty when nothing followed.
    UNICODE_STRING FileName;
    // The opening process as the host's peer credentials tell it (never what the process said).
    ULONG OpenerProcessId;
    ULONG OpenerUserId;
    KvFilePrivate* Private;
};

// One stack location: what one driver of the stack is asked to do.
struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            PVOID AllocatedResources;
            PVOID AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        // Internal device control: Argument1 carries the URB of IOCTL_INTERNAL_USB_SUBMIT_URB and the
        // status word of IOCTL_INTERNAL_USB_GET_PORT_STATUS.
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// An I/O request packet. Stack locations follow it; CurrentLocation counts from StackCount + 1
// (no driver yet) down to 1 (the lowest driver).
struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    std::atomic<BOOLEAN> Cancel;
    KIRQL CancelIrql;
    std::atomic<PDRIVER_CANCEL> CancelRoutine;
    PVOID UserBuffer;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    struct {
        struct {
            PVOID DriverContext[4];
            LIST_ENTRY ListEntry;
            IO_STACK_LOCATION* CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    IO_STACK_LOCATION* Stack;  // StackCount locations
    KvIrpPrivate* Private;
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
    --irp->CurrentLocation;
    --irp->Tail.Overlay.CurrentStackLocation;
}
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = current->MajorFunction;
    next->MinorFunction = current->MinorFunction;
    next->Flags = current->Flags;
    next->Parameters = current->Parameters;
    next->FileObject = current->FileObject;
    next->Control = 0;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
}
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError) next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// Installs (or, with nullptr, takes back) the cancel routine; returns the one that was there. A
// driver that gets nullptr back when taking it lost the race: the cancel routine runs or ran.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    return irp->CancelRoutine.exchange(routine);
}

// ---------------------------------------------------------------------------------------------
// Interlocked operations.
inline LONG InterlockedIncrement(volatile LONG* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedOr(volatile LONG* target, LONG value) { return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* target, LONG value) {
    return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---------------------------------------------------------------------------------------------
// The calls. Unless said otherwise they behave as their namesakes; every wait has its bound in the
// caller's hands (a time-out, or none).

// Strings.
KV_KERNEL_API void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
KV_KERNEL_API void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
KV_KERNEL_API NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
KV_KERNEL_API NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
KV_KERNEL_API LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
KV_KERNEL_API BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
KV_KERNEL_API BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING text, BOOLEAN caseInsensitive);
KV_KERNEL_API NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING destination);
// Frees a string the I/O manager allocated (the link name of IoRegisterDeviceInterface).
KV_KERNEL_API void RtlFreeUnicodeString(PUNICODE_STRING text);
KV_KERNEL_API NTSTATUS RtlStringFromGUID(const GUID* guid, PUNICODE_STRING text);

// Pool. Every block carries its tag; the teardown check names the tags of blocks left behind.
KV_KERNEL_API PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
KV_KERNEL_API PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
KV_KERNEL_API void ExFreePoolWithTag(PVOID block, ULONG tag);
KV_KERNEL_API void ExFreePool(PVOID block);

// Events and waits. Time-outs: negative = relative, in 100 ns units; 0 = test only; nullptr = none.
KV_KERNEL_API void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
KV_KERNEL_API LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
KV_KERNEL_API void KeClearEvent(PRKEVENT event);
KV_KERNEL_API LONG KeResetEvent(PRKEVENT event);
KV_KERNEL_API LONG KeReadStateEvent(PRKEVENT event);
// Objects: KEVENT, or KTHREAD (signalled when the thread has ended). STATUS_SUCCESS / STATUS_WAIT_0 + i,
// or STATUS_TIMEOUT.
KV_KERNEL_API NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                              BOOLEAN alertable, PLARGE_INTEGER timeout);
KV_KERNEL_API NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                                 KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                                 PVOID waitBlocks);
KV_KERNEL_API NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
KV_KERNEL_API void KeQuerySystemTime(PLARGE_INTEGER time);
KV_KERNEL_API ULONGLONG KeQueryInterruptTime();
KV_KERNEL_API KIRQL KeGetCurrentIrql();

// Spin locks (held briefly, never across a call to another driver) and fast mutexes.
KV_KERNEL_API void KeInitializeSpinLock(PKSPIN_LOCK lock);
KV_KERNEL_API void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
KV_KERNEL_API void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
KV_KERNEL_API void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
KV_KERNEL_API void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
KV_KERNEL_API void ExInitializeFastMutex(PFAST_MUTEX mutex);
KV_KERNEL_API void ExAcquireFastMutex(PFAST_MUTEX mutex);
KV_KERNEL_API void ExReleaseFastMutex(PFAST_MUTEX mutex);
KV_KERNEL_API BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);

// System threads. The handle is a kernel handle (ZwClose); ObReferenceObjectByHandle gives the
// thread object to wait on. A thread ends when its routine returns or calls PsTerminateSystemThread.
KV_KERNEL_API NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                                            POBJECT_ATTRIBUTES attributes, HANDLE process, PCLIENT_ID clientId,
                                            PKSTART_ROUTINE routine, PVOID context);
KV_KERNEL_API __attribute__((noreturn)) NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
KV_KERNEL_API HANDLE PsGetCurrentProcessId();
KV_KERNEL_API HANDLE PsGetCurrentThreadId();
KV_KERNEL_API NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, PVOID objectType,
                                                 KPROCESSOR_MODE mode, PVOID* object, PVOID handleInformation);
KV_KERNEL_API void ObfReferenceObject(PVOID object);
KV_KERNEL_API void ObfDereferenceObject(PVOID object);
inline void ObReferenceObject(PVOID object) { ObfReferenceObject(object); }
inline void ObDereferenceObject(PVOID object) { ObfDereferenceObject(object); }
KV_KERNEL_API NTSTATUS ZwClose(HANDLE handle);
// Object types are not checked: the handle tells what it is.
inline PVOID const kAnyObjectType = nullptr;
inline PVOID const* const PsThreadType = &kAnyObjectType;
inline PVOID const* const ExEventObjectType = &kAnyObjectType;

// Devices.
KV_KERNEL_API NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName,
                                      ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                                      PDEVICE_OBJECT* deviceObject);
// A device whose security descriptor the driver gives (allow entries for SY and LS: the host's
// user; BA: privileged users; WD, BU, AU: every user): an open by anyone else is refused with
// STATUS_ACCESS_DENIED before the driver sees it. IoCreateDevice gives smart-card readers
// (FILE_DEVICE_SMARTCARD) the host's user and privileged users, every other type every user.
KV_KERNEL_API NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName,
                                            ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                                            PCUNICODE_STRING defaultSddl, const GUID* classGuid,
                                            PDEVICE_OBJECT* deviceObject);
// The host's user and privileged users only: control devices.
inline constexpr PCWSTR SDDL_DEVOBJ_SYS_ALL_ADM_ALL = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr PCWSTR SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RWX_RES_RWX =
    u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGWGX;;;RC)";
// The device goes once no file object and no request refers to it any more.
KV_KERNEL_API void IoDeleteDevice(PDEVICE_OBJECT device);
KV_KERNEL_API PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
KV_KERNEL_API void IoDetachDevice(PDEVICE_OBJECT target);
KV_KERNEL_API PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);
KV_KERNEL_API NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
KV_KERNEL_API NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName);

enum DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyPhysicalDeviceObjectName = 14,
    DevicePropertyUINumber = 15,
};
KV_KERNEL_API NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength,
                                           PVOID buffer, PULONG resultLength);

// Device interfaces. The link name ("\??\USB#VID_4E2B&PID_0300#...#{guid}") is allocated for the
// caller, who frees it with RtlFreeUnicodeString.
KV_KERNEL_API NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* interfaceClass,
                                                 PUNICODE_STRING referenceString, PUNICODE_STRING linkName);
KV_KERNEL_API NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING linkName, BOOLEAN enable);
KV_KERNEL_API NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING linkName, ACCESS_MASK access,
                                                        PHANDLE keyHandle);

// Named kernel events in "\BaseNamedObjects\": the user-mode named event of the same name.
KV_KERNEL_API PKEVENT IoCreateNotificationEvent(PUNICODE_STRING eventName, PHANDLE eventHandle);
KV_KERNEL_API PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING eventName, PHANDLE eventHandle);

// Requests.
KV_KERNEL_API PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
KV_KERNEL_API void IoFreeIrp(PIRP irp);
KV_KERNEL_API void IoReuseIrp(PIRP irp, NTSTATUS status);
KV_KERNEL_API PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                                 ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                                 BOOLEAN internalDeviceIoControl, PKEVENT event,
                                                 PIO_STATUS_BLOCK ioStatus);
KV_KERNEL_API NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IofCallDriver(device, irp); }
KV_KERNEL_API void IofCompleteRequest(PIRP irp, KPRIORITY priorityBoost);
inline void IoCompleteRequest(PIRP irp, KPRIORITY priorityBoost) { IofCompleteRequest(irp, priorityBoost); }
KV_KERNEL_API BOOLEAN IoCancelIrp(PIRP irp);
KV_KERNEL_API void IoAcquireCancelSpinLock(PKIRQL irql);
KV_KERNEL_API void IoReleaseCancelSpinLock(KIRQL irql);
KV_KERNEL_API ULONG IoGetRequestorProcessId(PIRP irp);
KV_KERNEL_API PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                                 PIRP irp);
KV_KERNEL_API void IoFreeMdl(PMDL mdl);
KV_KERNEL_API void MmBuildMdlForNonPagedPool(PMDL mdl);
// The address of the buffer a descriptor stands for; nullptr when it cannot be mapped (a test can
// make the n-th mapping fail).
KV_KERNEL_API PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY priority);
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }

// PnP and power.
KV_KERNEL_API void IoInvalidateDeviceState(PDEVICE_OBJECT pdo);
// The bus driver of `pdo` has new or missing children: the PnP manager asks it for its bus relations
// (on a worker), adds the new ones (their identifiers asked with IRP_MN_QUERY_ID) and removes the
// missing ones as unplugged devices.
KV_KERNEL_API void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type);
KV_KERNEL_API NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE state,
                                         PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);
KV_KERNEL_API void PoStartNextPowerIrp(PIRP irp);
KV_KERNEL_API NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);
KV_KERNEL_API POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

// Registry: keys of the root's registry ("\Registry\Machine\SYSTEM\..."), the same store user mode
// sees. Values: REG_DWORD, REG_SZ (wide) and REG_BINARY as stored.
enum KEY_VALUE_INFORMATION_CLASS { KeyValueBasicInformation = 0, KeyValueFullInformation = 1, KeyValuePartialInformation = 2 };
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;
KV_KERNEL_API NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
KV_KERNEL_API NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                   ULONG titleIndex, PUNICODE_STRING keyClass, ULONG options, PULONG disposition);
KV_KERNEL_API NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                                       KEY_VALUE_INFORMATION_CLASS informationClass, PVOID information,
                                       ULONG length, PULONG resultLength);
KV_KERNEL_API NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                                     PVOID data, ULONG dataSize);
