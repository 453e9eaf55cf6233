// System threads and the kernel handle table. A thread object carries a notification event that is
// set when the thread ends, so waiting on the thread object is waiting on that event.
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/current_ids.h"
#include "platform/kernel/kernel_handles.h"
#include "platform/kernel/kernel_internal.h"

// The object begins with its KvObject base, because the reference functions cast a void pointer
// straight to KvObject. The references, the destroy hook and the end-of-thread event are reached
// through that base.
struct KTHREAD : kernel::KvObject {
    std::thread thread;
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    std::atomic<std::uint64_t> id{0};
};

namespace kernel {
namespace {

// Thrown by PsTerminateSystemThread and caught in RunThread, so the routine's stack unwinds and
// its destructors run.
struct ThreadExit {};

// Raised before the std::thread starts and lowered before the end event is set, so a waiter woken
// by that event already sees the lower count.
std::atomic<std::uint32_t> g_running{0};

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelHandleObject>> handles;
    std::uintptr_t next = 4;
};

// The table is allocated once and not destroyed, so threads still running during process exit can
// use it.
HandleTable& Handles() {
    static HandleTable* table = new HandleTable();
    return *table;
}

// Set in the handles given out and masked off on lookup: the first entry has key 4 and handle
// 0x80000004.
constexpr std::uintptr_t kKernelHandleBit = 0x80000000u;

// Runs when the last reference goes. Joining from the thread itself would deadlock, so that case
// detaches. From another thread the join is short, because RunThread has already dropped its own
// reference.
void DestroyThread(KvObject* object) {
    auto* thread = static_cast<KTHREAD*>(object);
    if (thread->thread.joinable()) {
        // The thread's own last reference goes at its very end, when it touches nothing more.
        if (thread->thread.get_id() == std::this_thread::get_id())
            thread->thread.detach();
        else
            thread->thread.join();
    }
    delete thread;
}

void Dereference(KTHREAD* thread) { DereferenceObject(thread); }

// Owns one reference for as long as the handle's object lives. Referenced takes a further one for
// the caller, who gives it back through ObfDereferenceObject.
struct ThreadHandle : KernelHandleObject {
    explicit ThreadHandle(KTHREAD* thread) : thread(thread) { ++thread->references; }
    ~ThreadHandle() override { Dereference(thread); }
    KernelHandleType Type() const override { return KernelHandleType::Thread; }
    PVOID Referenced() override {
        ++thread->references;
        return thread;
    }
    KTHREAD* thread;
};

// The thread's own reference is dropped last: the event lies inside the object, so it must be set
// while the object is still held.
void RunThread(KTHREAD* thread) {
    thread->id.store(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
    try {
        thread->routine(thread->context);
    } catch (const ThreadExit&) {
    }
    g_running.fetch_sub(1);
    KeSetEvent(&thread->event, IO_NO_INCREMENT, FALSE);
    Dereference(thread);
}

}  // namespace

void ReferenceObject(KvObject* object) { object->references.fetch_add(1); }

void DereferenceObject(KvObject* object) {
    // fetch_sub returns the old value, so 1 means this was the last reference.
    if (object->references.fetch_sub(1) == 1) object->destroy(object);
}

// Keys go up by 4 (4, 8, 12) and are not reused after a close, so a stale handle finds nothing
// instead of a newer object.
HANDLE InsertKernelHandle(std::shared_ptr<KernelHandleObject> object) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    std::uintptr_t value = table.next;
    table.next += 4;
    table.handles[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value | kKernelHandleBit);
}

// Returns a shared pointer, so the object outlives a ZwClose that runs at the same time.
std::shared_ptr<KernelHandleObject> FindKernelHandle(HANDLE handle) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(handle) & ~kKernelHandleBit);
    return it == table.handles.end() ? nullptr : it->second;
}

std::shared_ptr<KernelHandleObject> RemoveKernelHandle(HANDLE handle) {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(handle) & ~kKernelHandleBit);
    if (it == table.handles.end()) return nullptr;
    // The object is moved out and returned, so its destructor runs after the table lock is
    // released. That destructor may join a thread, which could itself need the table.
    auto object = std::move(it->second);
    table.handles.erase(it);
    return object;
}

std::uint32_t CountKernelHandles() {
    auto& table = Handles();
    std::lock_guard lock(table.mutex);
    return static_cast<std::uint32_t>(table.handles.size());
}

std::uint32_t CountRunningSystemThreads() { return g_running.load(); }

}  // namespace kernel

using namespace kernel;

// Three references are in play: the creator's, the handle's and the running thread's. The
// creator's is held until thread->thread is assigned and the handle inserted, so a routine that
// ends at once can't destroy the object halfway through.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES attributes,
                              HANDLE process, PCLIENT_ID clientId, PKSTART_ROUTINE routine, PVOID context) {
    (void)desiredAccess, (void)attributes, (void)process;
    if (threadHandle == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
    auto* thread = new KTHREAD();
    thread->destroy = DestroyThread;
    KeInitializeEvent(&thread->event, NotificationEvent, FALSE);
    thread->routine = routine;
    thread->context = context;
    auto handle = std::make_shared<ThreadHandle>(thread);
    g_running.fetch_add(1);
    ++thread->references;  // the thread's own
    try {
        thread->thread = std::thread(RunThread, thread);
    } catch (...) {
        g_running.fetch_sub(1);
        --thread->references;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *threadHandle = InsertKernelHandle(handle);
    Dereference(thread);  // the creation reference; the handle keeps one
    if (clientId != nullptr) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(::getpid()));
        clientId->UniqueThread = nullptr;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    (void)exitStatus;
    // Does not return. It must be called on a thread started by RunThread, with no noexcept
    // function between, or the exception ends the process.
    throw kernel::ThreadExit{};
}

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(platform::CurrentPid())); }

HANDLE PsGetCurrentThreadId() {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(platform::CurrentTid()));
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, PVOID objectType, KPROCESSOR_MODE mode,
                                   PVOID* object, PVOID handleInformation) {
    (void)access, (void)objectType, (void)mode, (void)handleInformation;
    auto found = FindKernelHandle(handle);
    // The null check on the out pointer comes before Referenced, so no reference is taken that
    // nobody could give back.
    if (!found || object == nullptr) return STATUS_INVALID_HANDLE;
    PVOID referenced = found->Referenced();
    if (referenced == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    *object = referenced;
    return STATUS_SUCCESS;
}

// Only the kernel's own objects (threads, named events) are referenced this way.
void ObfReferenceObject(PVOID object) {
    if (object != nullptr) ReferenceObject(static_cast<KvObject*>(object));
}

void ObfDereferenceObject(PVOID object) {
    if (object != nullptr) DereferenceObject(static_cast<KvObject*>(object));
}

NTSTATUS ZwClose(HANDLE handle) {
    auto object = RemoveKernelHandle(handle);
    // Closing drops the table's hold alone. A thread goes on running and stays referenced by
    // itself.
    return object ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
