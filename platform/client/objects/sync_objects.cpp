// Creating and opening events and mutexes through the host, and changing their state in the shared
// table without it.
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/slot_ops.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/thread_owner.h"
#include "platform/client/objects/handle_table.h"
#include "platform/client/objects/host_object.h"
#include "platform/client/objects/object_access.h"
#include "platform/client/objects/synch.h"

namespace platform::client {
namespace {

using syshost::ObjectSlot;

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// Sends a create or open request whose handle value is reserved here, and binds the answer.
HANDLE Finish(syshost::MessageWriter& request, std::uint32_t value, HandleType type, DWORD access) {
    HostReply reply;
    if (!CallHostGranted(request, reply)) {
        HandleTable::Instance().Unreserve(value);
        return nullptr;
    }
    SyncDescriptor sync;
    std::uint64_t id = 0;
    if (!AcceptSlot(reply, sync.table, sync.slot, id)) {
        HandleTable::Instance().Unreserve(value);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    sync.type = type;
    DWORD modify = type == HandleType::Event ? EVENT_MODIFY_STATE : MUTEX_MODIFY_STATE;
    sync.maySynchronize = (access & (SYNCHRONIZE | GENERIC_ALL)) != 0;
    sync.mayModify = (access & (modify | GENERIC_ALL | GENERIC_WRITE)) != 0;
    HandleTable::Instance().Bind(value, std::make_shared<HostObject>(type, id), sync);
    SetLastError(reply.lastError);
    return ULongToHandle(value);
}

// Opens the named event or mutex.
HANDLE OpenNamed(syshost::Request kind, HandleType type, DWORD desiredAccess, LPCSTR name) {
    if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::uint32_t value = HandleTable::Instance().Reserve();
    if (value == 0) return Fail(ERROR_NO_SYSTEM_RESOURCES);
    syshost::MessageWriter request(kind);
    request.PutU32(value).PutU32(desiredAccess).PutString(name);
    return Finish(request, value, type, desiredAccess);
}

std::uint32_t ScopeWord(LPSECURITY_ATTRIBUTES attributes) {
    return static_cast<std::uint32_t>(ScopeOf(attributes));
}

ObjectSlot* SlotOf(HANDLE handle, HandleType type, SyncDescriptor& sync) {
    sync = HandleTable::Instance().Sync(handle);
    if (sync.type != type) return nullptr;
    return SlotAt(sync.table, sync.slot);
}

// Sleepers are counted, except in a table open to other users, whose sleepers may only read it.
void WakeIfWaiting(ObjectSlot& slot, std::uint32_t table) {
    if (syshost::MustWake(slot, (TableFlags(table) & syshost::kTableUncounted) != 0)) syshost::WakeSlot(slot);
}

bool ThroughHost(const SyncDescriptor& sync) { return (TableFlags(sync.table) & syshost::kTableReadOnly) != 0; }

BOOL ChangedByHost(HANDLE handle, syshost::SlotOp op, std::uint32_t owner = 0) {
    return ChangeSlotThroughHost(handle, op, owner) == syshost::Take::Failed ? FALSE : TRUE;
}

// The release of a mutex of a table this process may only read, which the host makes.
[[gnu::noinline]] BOOL ReleasedByHost(HANDLE mutex, const ObjectSlot& slot, std::uint32_t me) {
    const bool freed = slot.recursion.load(std::memory_order_relaxed) <= 1;
    if (!ChangedByHost(mutex, syshost::SlotOp::ReleaseMutex, me)) return FALSE;
    if (freed) NoteMutexReleased();
    return TRUE;
}

ObjectSlot* ModifiableEvent(HANDLE handle, SyncDescriptor& sync) {
    ObjectSlot* slot = SlotOf(handle, HandleType::Event, sync);
    if (slot == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!sync.mayModify) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return slot;
}

}  // namespace
}  // namespace platform::client

using namespace platform::client;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
    std::uint32_t value = HandleTable::Instance().Reserve();
    if (value == 0) return Fail(ERROR_NO_SYSTEM_RESOURCES);
    syshost::MessageWriter request(syshost::Request::CreateEvent);
    request.PutU32(value)
        .PutU32(manualReset ? 1 : 0)
        .PutU32(initialState ? 1 : 0)
        .PutU32(ScopeWord(attributes))
        .PutU32(EveryoneRights(attributes));
    request.PutString(name ? name : "");
    return Finish(request, value, HandleType::Event, EVENT_ALL_ACCESS);
}

HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
    (void)inheritHandle;
    return OpenNamed(syshost::Request::OpenEvent, HandleType::Event, desiredAccess, name);
}

BOOL SetEvent(HANDLE event) {
    SyncDescriptor sync;
    ObjectSlot* slot = ModifiableEvent(event, sync);
    if (slot == nullptr) return FALSE;
    if (ThroughHost(sync)) return ChangedByHost(event, syshost::SlotOp::SetEvent);
    syshost::SetEventSlot(*slot);
    WakeIfWaiting(*slot, sync.table);
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    SyncDescriptor sync;
    ObjectSlot* slot = ModifiableEvent(event, sync);
    if (slot == nullptr) return FALSE;
    if (ThroughHost(sync)) return ChangedByHost(event, syshost::SlotOp::ResetEvent);
    syshost::ResetEventSlot(*slot);
    return TRUE;
}

BOOL PulseEvent(HANDLE event) {
    SyncDescriptor sync;
    ObjectSlot* slot = ModifiableEvent(event, sync);
    if (slot == nullptr) return FALSE;
    if (ThroughHost(sync)) return ChangedByHost(event, syshost::SlotOp::PulseEvent);
    if (syshost::PulseEventSlot(*slot)) syshost::WakeSlot(*slot);
    return TRUE;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    std::uint32_t value = HandleTable::Instance().Reserve();
    if (value == 0) return Fail(ERROR_NO_SYSTEM_RESOURCES);
    // The owner word needs the connection's process index: make sure it exists first.
    std::uint32_t owner = 0;
    if (initialOwner) {
        syshost::MessageWriter info(syshost::Request::Info);
        HostReply ignored;
        if (!CallHost(info, ignored)) {
            HandleTable::Instance().Unreserve(value);
            return nullptr;
        }
        owner = CurrentOwnerWord();
        if (owner == 0) {
            HandleTable::Instance().Unreserve(value);
            return Fail(ERROR_NO_SYSTEM_RESOURCES);
        }
    }
    syshost::MessageWriter request(syshost::Request::CreateMutex);
    request.PutU32(value).PutU32(owner).PutU32(ScopeWord(attributes)).PutU32(EveryoneRights(attributes));
    request.PutString(name ? name : "");
    HANDLE handle = Finish(request, value, HandleType::Mutex, MUTEX_ALL_ACCESS);
    // The host made the caller the owner only when it created the mutex.
    if (handle != nullptr && owner != 0 && GetLastError() != ERROR_ALREADY_EXISTS) NoteMutexAcquired();
    return handle;
}

HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
    (void)inheritHandle;
    return OpenNamed(syshost::Request::OpenMutex, HandleType::Mutex, desiredAccess, name);
}

BOOL ReleaseMutex(HANDLE mutex) {
    // Without a call on the common way: the handle's descriptor, the owner word and the slot's atomics.
    const SyncDescriptor sync = HandleTable::Instance().Sync(mutex);
    ObjectSlot* slot = sync.type == HandleType::Mutex ? SlotAt(sync.table, sync.slot) : nullptr;
    if (slot == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::uint32_t me = CurrentOwnerWord();
    // Whether this thread owns it can be read in any table; a table this process may only read is
    // changed by the host.
    if (me == 0 || slot->word.load(std::memory_order_relaxed) != me) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    const std::uint32_t flags = TableFlags(sync.table);
    if ((flags & syshost::kTableReadOnly) != 0) return ReleasedByHost(mutex, *slot, me);
    bool freed = false;
    if (!syshost::ReleaseMutexSlot(*slot, me, freed)) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (freed) {
        NoteMutexReleased();
        // Sleepers are counted, except in a table open to other users, whose sleepers may only read it.
        if (syshost::MustWake(*slot, (flags & syshost::kTableUncounted) != 0))
            syshost::WakeSlot(*slot);
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> object = HandleTable::Instance().Remove(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object->HostBound()) {
        object->Closed(handle);
        return TRUE;
    }
    syshost::MessageWriter request(syshost::Request::CloseHandle);
    request.PutU32(HandleTable::ValueOf(handle));
    HostReply reply;
    // A host that has gone took the object with it: the handle is closed all the same.
    if (CallHost(request, reply) && reply.error != 0) {
        SetLastError(reply.error);
        return FALSE;
    }
    return TRUE;
}

bool platform::GetObjectCreator(HANDLE handle, std::uint32_t& uid) {
    syshost::MessageWriter request(syshost::Request::ObjectCreator);
    request.PutU32(HandleTable::ValueOf(handle));
    HostReply reply;
    if (!CallHostGranted(request, reply)) return false;
    uid = reply.Fields().GetU32();
    if (!reply.Fields().Ok()) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

bool platform::MadeByAnotherUser(HANDLE object, std::uint32_t& creator, bool privilegedAsOwn) {
    creator = 0;
    if (object == nullptr) return false;
    if (!GetObjectCreator(object, creator)) return true;
    if (creator == CurrentUserId()) return false;
    return !(privilegedAsOwn && IsPrivilegedUser(creator));
}

bool platform::IsModifiableEvent(HANDLE handle) {
    SyncDescriptor sync = HandleTable::Instance().Sync(handle);
    return sync.type == HandleType::Event && sync.mayModify;
}
