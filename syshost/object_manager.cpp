/*
 * Keeps the named and unnamed events, mutexes and file mappings that client processes share, and
 * answers their requests. Each object lives in objects_ under an id, names_ leads from a name key
 * to that id, and processes_ holds each process's handles and views. Handles and views each count
 * as one reference, and Release destroys the object with the last. Events and mutexes live in
 * slots of shared memory tables, mappings in memory files, so replies carry descriptors besides
 * numbers. A create request first tries to open an existing object of that name, and only then
 * makes one through Insert.
 */
#include "syshost/object_manager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/slot_ops.h"

namespace syshost {
namespace {

constexpr std::uint32_t kFileMapWrite = 0x0002;
// The page protections a mapping may be made with; CreateMapping refuses others.
constexpr std::uint32_t kPageReadonly = 0x02;
constexpr std::uint32_t kPageReadwrite = 0x04;
constexpr std::uint32_t kPageWritecopy = 0x08;
// Counted in bytes over the whole name as sent, a "Global\" or "Local\" prefix included.
constexpr std::size_t kMaxNameLength = 260;

}  // namespace

// The handlers capture `this`, so the manager must live as long as the host may call them. host_
// has to be set before other methods run, since they use it without a null check.
void ObjectManager::Attach(Host& host) {
    host_ = &host;
    host.Handle(Request::CreateEvent, [this](RequestContext& c) { return CreateSync(c, ObjectType::Event); });
    host.Handle(Request::CreateMutex, [this](RequestContext& c) { return CreateSync(c, ObjectType::Mutex); });
    host.Handle(Request::OpenEvent, [this](RequestContext& c) { return OpenByName(c, ObjectType::Event); });
    host.Handle(Request::OpenMutex, [this](RequestContext& c) { return OpenByName(c, ObjectType::Mutex); });
    host.Handle(Request::OpenMapping,
                [this](RequestContext& c) { return OpenByName(c, ObjectType::Mapping); });
    host.Handle(Request::CreateMapping, [this](RequestContext& c) { return CreateMapping(c); });
    host.Handle(Request::CloseHandle, [this](RequestContext& c) { return CloseHandle(c); });
    host.Handle(Request::MapView, [this](RequestContext& c) { return MapView(c, true); });
    host.Handle(Request::UnmapView, [this](RequestContext& c) { return MapView(c, false); });
    host.Handle(Request::Stats, [this](RequestContext& c) { return Stats(c); });
    host.Handle(Request::ChangeSlot, [this](RequestContext& c) { return ChangeSlot(c); });
    host.Handle(Request::ObjectCreator, [this](RequestContext& c) { return ObjectCreator(c); });
}

// Only a main connection stands for a process that can hold handles; the others get null, which
// CheckHandle turns into ERROR_INVALID_HANDLE. The state is made on first use, with no table
// marked as sent yet.
ObjectManager::ProcessState* ObjectManager::StateOf(const Peer& peer) {
    if (peer.role != Role::Main) return nullptr;
    auto [it, added] = processes_.try_emplace(peer.id);
    if (added) it->second.tablesSent.assign(kMaxTables, false);
    return &it->second;
}

// Turns a client's name into the key of names_. In session 2, "Local\Foo" becomes "S2\Foo", while
// "Global\Foo" and plain "Foo" both become "G\Foo". The prefix is matched without regard to case,
// but the rest goes into the key as it is, so "foo" and "Foo" are two objects.
std::uint32_t ObjectManager::NameKey(const std::string& name, std::uint32_t session, std::string& key) {
    if (name.size() > kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
    std::string rest = name;
    std::string space = "G";
    if (platform::StartsWithNoCase(name, "Global\\")) {
        rest = name.substr(7);
    } else if (platform::StartsWithNoCase(name, "Local\\")) {
        rest = name.substr(6);
        space = "S" + std::to_string(session);
    }
    if (rest.empty()) return ERROR_INVALID_NAME;
    // Checked after the prefix is cut off, so that one backslash is allowed there and none later;
    // a key thus has exactly one, between space and name.
    if (rest.find('\\') != std::string::npos) return ERROR_PATH_NOT_FOUND;
    key = space + "\\" + rest;
    return ERROR_SUCCESS;
}

namespace {

constexpr std::uint32_t kSynchronize = 0x00100000;
constexpr std::uint32_t kEventModifyState = 0x0002;
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericAll = 0x10000000;

// The object's own rights and SYNCHRONIZE that a mask means (generic rights mapped per type).
std::uint32_t SpecificRights(ObjectType type, std::uint32_t mask) {
    // Per type: all the rights it has, then what generic write and generic read stand for. A mutex
    // has the single right 0x0001, which generic write grants and generic read does not.
    std::uint32_t all = type == ObjectType::Mapping ? 0x001Fu : type == ObjectType::Event ? 0x0003u : 0x0001u;
    std::uint32_t write = type == ObjectType::Mapping ? 0x0002u
                          : type == ObjectType::Event ? 0x0002u
                                                      : 0x0001u;
    std::uint32_t read = type == ObjectType::Mapping ? 0x0004u : type == ObjectType::Event ? 0x0001u : 0u;
    std::uint32_t rights = mask & (0xFFFFu | kSynchronize);
    // For an event, generic all gives 0x00100003: its two rights and SYNCHRONIZE. A mapping gets
    // 0x1F without SYNCHRONIZE, as nothing waits on it.
    if (mask & kGenericAll) rights |= all | (type == ObjectType::Mapping ? 0 : kSynchronize);
    if (mask & kGenericWrite) rights |= write;
    if (mask & kGenericRead) rights |= read;
    if ((mask & kGenericExecute) && type != ObjectType::Mapping) rights |= kSynchronize;
    // Bits the type does not know are dropped, so asking for them neither helps nor hurts: 0x0010
    // asked of an event comes out as 0.
    return rights & (all | kSynchronize);
}

}  // namespace

// Tells whether the rights asked for are covered. It passes objects of the narrower scopes
// unchecked, so callers must ask MayOpen first.
bool ObjectManager::Granted(const KernelObject& object, uid_t uid, std::uint32_t desiredAccess) {
    // The creator's user and root hold every right; an object open to every user gives the others
    // only what its access list gave the world.
    if (object.scope != AccessScope::Everyone || uid == object.creatorUid || uid == 0) return true;
    // ~0u means full access and is taken as generic all. Taken bit by bit, it would also demand
    // SYNCHRONIZE of a mapping, which a world right of generic all does not include.
    std::uint32_t wanted = desiredAccess == ~0u ? SpecificRights(object.type, kGenericAll)
                                                : SpecificRights(object.type, desiredAccess);
    // What is wanted beyond the world's rights must be nothing. With everyoneRights 0x00100000 on
    // an event, asking for 0x00100002 leaves 0x0002 and is refused, while asking for 0x00100000
    // passes.
    return (wanted & ~SpecificRights(object.type, object.everyoneRights)) == 0;
}

bool ObjectManager::MayOpen(AccessScope scope, uid_t creatorUid, uid_t uid) {
    switch (scope) {
        case AccessScope::Everyone:
            return true;
        // Here even root is kept out, unlike under the default scope.
        case AccessScope::CreatorOnly:
            return uid == creatorUid;
        case AccessScope::Default:
        default:
            return uid == creatorUid || uid == 0;
    }
}

KernelObject* ObjectManager::FindNamed(const std::string& key) {
    auto it = names_.find(key);
    // The index operator relies on names_ and objects_ being changed together: a name left behind
    // without its object would plant a null entry here.
    return it == names_.end() ? nullptr : objects_[it->second].get();
}

// Looks up without StateOf, so a peer that never bound a handle gets null and no state is made for
// it.
KernelObject* ObjectManager::ObjectOfHandle(const Peer& peer, std::uint32_t handle) {
    auto process = processes_.find(peer.id);
    if (process == processes_.end()) return nullptr;
    auto it = process->second.handles.find(handle);
    if (it == process->second.handles.end()) return nullptr;
    auto object = objects_.find(it->second);
    return object == objects_.end() ? nullptr : object->second.get();
}

// Tells whether the user may own one more object, and with `descriptor` one more descriptor held
// by the host. It only checks; Insert does the counting. At a limit of 100, the user who has 100
// is refused the next one.
std::uint32_t ObjectManager::CheckObjectQuota(uid_t uid, bool descriptor) {
    if (!host_->Limited(uid)) return ERROR_SUCCESS;
    const UserUsage& usage = host_->Usage(uid);
    const UserLimits& limits = host_->Options().limits;
    if (usage.objects >= limits.objects) {
        host_->NoteLimit(uid, "objects");
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    if (descriptor && usage.descriptors >= limits.descriptors) {
        host_->NoteLimit(uid, "descriptors");
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    return ERROR_SUCCESS;
}

// Whether the peer may have one more handle under the handle value.
std::uint32_t ObjectManager::CheckHandle(const Peer& peer, const ProcessState* state, std::uint32_t handle) {
    // The client picks the handle value itself, so it must be nonzero and not yet in use in that
    // process; binding it twice would lose the first object's reference.
    if (state == nullptr || handle == 0 || state->handles.count(handle) != 0) return ERROR_INVALID_HANDLE;
    if (host_->Limited(peer.uid) && host_->Usage(peer.uid).handles >= host_->Options().limits.handles) {
        host_->NoteLimit(peer.uid, "handles");
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    return ERROR_SUCCESS;
}

// Each bound handle adds one to the user's handle count and one reference to the object;
// CloseHandle or OnPeerGone takes both back.
std::uint32_t ObjectManager::BindHandle(Peer& peer, std::uint32_t handle, KernelObject& object) {
    ProcessState* state = StateOf(peer);
    if (std::uint32_t error = CheckHandle(peer, state, handle)) return error;
    state->handles.emplace(handle, object.id);
    ++host_->Usage(peer.uid).handles;
    ++object.references;
    return ERROR_SUCCESS;
}

// Takes over a finished object, stores it under a fresh id and binds the first handle. Both checks
// come before the first change, so a refusal leaves no name, count or entry behind.
std::uint32_t ObjectManager::Insert(Peer& peer, std::uint32_t handle, std::unique_ptr<KernelObject> object) {
    ProcessState* state = StateOf(peer);
    std::uint32_t error = CheckHandle(peer, state, handle);
    if (error == ERROR_SUCCESS) error = CheckObjectQuota(object->creatorUid, object->holdsDescriptor);
    if (error != ERROR_SUCCESS) {
        // The slot was allocated by the caller and would stay taken, as the object is dropped here
        // without passing through Release.
        if (object->hasSlot) tables_.Free(object->slot);
        return error;
    }
    // Objects are charged to their creator, handles to whoever holds them, so another user's
    // handle can keep an object on its creator's account.
    UserUsage& usage = host_->Usage(object->creatorUid);
    ++usage.objects;
    if (object->holdsDescriptor) ++usage.descriptors;
    object->id = nextId_++;
    if (!object->nameKey.empty()) names_[object->nameKey] = object->id;
    KernelObject& stored = *object;
    objects_[object->id] = std::move(object);
    // The handle check made above is repeated inside, with nothing changed since that it depends
    // on, so it passes again and the object gets its first reference.
    return BindHandle(peer, handle, stored);
}

// Gives back one reference. A mapping with one handle and one view has two: closing the handle
// leaves it alive, unmapping the view then destroys it. An unknown id is ignored.
void ObjectManager::Release(std::uint64_t id) {
    auto it = objects_.find(id);
    if (it == objects_.end()) return;
    if (--it->second->references != 0) return;
    // Moved out before the entry is erased, because its name, slot and creator are still needed
    // below.
    std::unique_ptr<KernelObject> object = std::move(it->second);
    objects_.erase(it);
    // From here the name is free, and the next create request for it makes a new object.
    if (!object->nameKey.empty()) names_.erase(object->nameKey);
    if (object->hasSlot) tables_.Free(object->slot);
    UserUsage& usage = host_->Usage(object->creatorUid);
    --usage.objects;
    if (object->holdsDescriptor) --usage.descriptors;
}

// Tells the client where the object's slot is: table, slot, id, then flags. The table's
// descriptors go along only the first time this process meets the table; later replies carry a
// flag word of 0, and the client has to use what it got before.
void ObjectManager::PutSlot(Peer& peer, const KernelObject& object, Reply& reply) {
    ProcessState* state = StateOf(peer);
    reply.message.PutU32(object.slot.table).PutU32(object.slot.slot).PutU64(object.id);
    // The vector has kMaxTables entries and this index is not checked, so slot.table must be below
    // that.
    bool send = state != nullptr && !state->tablesSent[object.slot.table];
    if (!send) {
        reply.message.PutU32(0);
        return;
    }
    state->tablesSent[object.slot.table] = true;
    const SharedTables::Table& table = tables_.TableOf(object.slot.table);
    const bool readOnly = SharedTables::ReadOnlyFor(table, peer.uid);
    reply.message.PutU32(kTableSent | (readOnly ? kTableReadOnly : 0) | (table.everyone ? kTableUncounted : 0));
    if (readOnly) {
        // A descriptor that cannot be mapped for writing (nor opened again for it: the file is the host's).
        std::string path = "/proc/self/fd/" + std::to_string(table.memfd.Get());
        // This descriptor is opened for the reply alone and so handed over in ownedFds, while
        // those in `fds` stay the table's.
        reply.ownedFds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    } else {
        // With the slots' wakes, which only those who may write the table get.
        reply.fds.push_back(table.memfd.Get());
        reply.fds.push_back(table.wakesFd.Get());
    }
}

// Builds the answer to a successful create or open. `existed` reports ERROR_ALREADY_EXISTS beside
// a status of success, by which a creator learns that it got an object made earlier.
Reply ObjectManager::ObjectReply(Peer& peer, KernelObject& object, std::uint32_t desiredAccess,
                                 bool existed) {
    Reply reply(ERROR_SUCCESS, existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    if (object.type == ObjectType::Mapping) {
        auto& mapping = static_cast<MappingObject&>(object);
        // The id matters to the client later: an unmap request names the mapping by it and not by
        // a handle.
        reply.message.PutU64(mapping.id).PutU64(mapping.size).PutU32(mapping.protect);
        // Creators pass ~0u and so get a writable descriptor unless the mapping is page-read-only.
        // An open with 0x0004 of a read-write mapping gets a read-only one.
        bool writable = (desiredAccess & kFileMapWrite) != 0 && mapping.protect != kPageReadonly;
        if (writable) {
            reply.fds.push_back(mapping.memfd.Get());
        } else {
            // A view that may only read gets a descriptor that cannot be mapped for writing.
            std::string path = "/proc/self/fd/" + std::to_string(mapping.memfd.Get());
            reply.ownedFds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        }
    } else {
        PutSlot(peer, object, reply);
    }
    return reply;
}

// The open half of a create request. No value means the caller should go on and make the object,
// with `key` filled in for a named one and left empty for an unnamed one; a reply, be it success
// or error, ends the request.
std::optional<Reply> ObjectManager::OpenForCreate(Peer& peer, std::uint32_t handle, ObjectType type,
                                                  const std::string& name, std::string& key) {
    if (name.empty()) return std::nullopt;
    if (std::uint32_t error = NameKey(name, peer.session, key)) return Reply(error);
    KernelObject* existing = FindNamed(key);
    if (existing == nullptr) return std::nullopt;
    if (existing->type != type) return Reply(ERROR_INVALID_HANDLE);
    // Creating asks for full access, so a user whom the world's rights let only wait on an event
    // is refused here but can still get it through OpenByName.
    if (!MayOpen(*existing, peer.uid) || !Granted(*existing, peer.uid, ~0u))
        return Reply(ERROR_ACCESS_DENIED);
    if (std::uint32_t error = BindHandle(peer, handle, *existing)) return Reply(error);
    return ObjectReply(peer, *existing, ~0u, true);
}

// Makes or opens an event or a mutex. The two differ in the words after the handle: an event sends
// its manual and initial flags, a mutex the owner word of the thread that is to own it at once, or
// 0.
RequestResult ObjectManager::CreateSync(RequestContext& context, ObjectType type) {
    std::uint32_t handle = context.in.GetU32();
    std::uint32_t manual = 0, initial = 0, ownerWord = 0;
    if (type == ObjectType::Event) {
        manual = context.in.GetU32();
        initial = context.in.GetU32();
    } else {
        ownerWord = context.in.GetU32();
    }
    auto scope = static_cast<AccessScope>(context.in.GetU32());
    std::uint32_t everyoneRights = context.in.GetU32();
    std::string name = context.in.GetString();
    // The scope was cast from a raw number, so values past the last enumerator have to be turned
    // away before use.
    if (!context.in.Ok() || scope > AccessScope::CreatorOnly) return Reply(ERROR_INVALID_PARAMETER);
    // A mutex can be born owned only by a thread of the process that asks; otherwise a client
    // could make another process its owner.
    if (type == ObjectType::Mutex && ownerWord != 0 &&
        OwnerProcessIndex(ownerWord) != context.peer.processIndex)
        return Reply(ERROR_INVALID_PARAMETER);
    std::string key;
    if (std::optional<Reply> opened = OpenForCreate(context.peer, handle, type, name, key)) return opened;
    // Asked ahead of Insert's own check, so that a user at the limit does not even take a slot.
    if (std::uint32_t error = CheckObjectQuota(context.peer.uid, false)) return Reply(error);
    auto object = std::make_unique<KernelObject>();
    object->type = type;
    object->nameKey = key;
    object->scope = scope;
    object->creatorUid = context.peer.uid;
    object->everyoneRights = everyoneRights;
    SlotKind kind = type == ObjectType::Mutex ? SlotKind::Mutex
                    : manual                  ? SlotKind::ManualEvent
                                              : SlotKind::AutoEvent;
    // The first state goes in with the allocation: the owner for a mutex, the signaled bit or 0
    // for an event.
    std::uint32_t word = type == ObjectType::Mutex ? ownerWord : (initial ? kEventSignaled : 0);
    if (!tables_.Allocate(scope, context.peer.uid, kind, word, object->slot))
        return Reply(ERROR_NO_SYSTEM_RESOURCES);
    // A mutex born owned counts as taken once. ownerWord stays 0 for events, so they never come
    // here.
    if (ownerWord != 0) tables_.Slot(object->slot).recursion.store(1);
    object->hasSlot = true;
    // Still valid after the move: objects_ then owns the same object, and the new handle's
    // reference keeps it.
    KernelObject* stored = object.get();
    if (std::uint32_t error = Insert(context.peer, handle, std::move(object))) return Reply(error);
    return ObjectReply(context.peer, *stored, ~0u, false);
}

// Gives the host itself an event, found by name or made, with one reference that no client handle
// stands for; it therefore outlasts the clients' handles. The name is read in session 0. `manual`
// and `uid` matter only when the event is made new. Null means a bad name, a name held by another
// type, or no slot to be had.
KernelObject* ObjectManager::RetainKernelEvent(const std::string& name, bool manual, uid_t uid) {
    std::string key;
    if (NameKey(name, 0, key) != ERROR_SUCCESS) return nullptr;
    if (KernelObject* existing = FindNamed(key)) {
        if (existing->type != ObjectType::Event) return nullptr;
        ++existing->references;
        return existing;
    }
    auto object = std::make_unique<KernelObject>();
    object->type = ObjectType::Event;
    object->nameKey = key;
    object->scope = AccessScope::Default;
    object->creatorUid = uid;
    if (!tables_.Allocate(object->scope, uid, manual ? SlotKind::ManualEvent : SlotKind::AutoEvent, 0, object->slot))
        return nullptr;
    object->hasSlot = true;
    object->id = nextId_++;
    object->references = 1;
    names_[key] = object->id;
    KernelObject* stored = object.get();
    objects_[object->id] = std::move(object);
    return stored;
}

// Opens an existing object with just the rights asked for; unlike the create requests it never
// makes one, so a missing name is an error.
RequestResult ObjectManager::OpenByName(RequestContext& context, ObjectType type) {
    std::uint32_t handle = context.in.GetU32();
    std::uint32_t desiredAccess = context.in.GetU32();
    std::string name = context.in.GetString();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    std::string key;
    if (name.empty()) return Reply(ERROR_INVALID_PARAMETER);
    if (std::uint32_t error = NameKey(name, context.peer.session, key)) return Reply(error);
    KernelObject* object = FindNamed(key);
    if (object == nullptr) return Reply(ERROR_FILE_NOT_FOUND);
    if (object->type != type) return Reply(ERROR_INVALID_HANDLE);
    if (!MayOpen(*object, context.peer.uid) || !Granted(*object, context.peer.uid, desiredAccess))
        return Reply(ERROR_ACCESS_DENIED);
    // Refused openly, since ObjectReply would otherwise quietly hand a read-only descriptor to a
    // client that asked to write.
    if (type == ObjectType::Mapping && (desiredAccess & kFileMapWrite) != 0 &&
        static_cast<MappingObject*>(object)->protect == kPageReadonly)
        return Reply(ERROR_ACCESS_DENIED);
    if (std::uint32_t error = BindHandle(context.peer, handle, *object)) return Reply(error);
    return ObjectReply(context.peer, *object, desiredAccess, false);
}

RequestResult ObjectManager::CloseHandle(RequestContext& context) {
    std::uint32_t handle = context.in.GetU32();
    ProcessState* state = StateOf(context.peer);
    if (!context.in.Ok() || state == nullptr) return Reply(ERROR_INVALID_HANDLE);
    auto it = state->handles.find(handle);
    if (it == state->handles.end()) return Reply(ERROR_INVALID_HANDLE);
    // Copied first, because erasing the entry ends the iterator.
    std::uint64_t id = it->second;
    state->handles.erase(it);
    --host_->Usage(context.peer.uid).handles;
    Release(id);
    return Reply();
}

// Makes or opens a mapping backed by a memory file. The steps after OpenForCreate concern new
// mappings only.
RequestResult ObjectManager::CreateMapping(RequestContext& context) {
    std::uint32_t handle = context.in.GetU32();
    std::uint32_t protect = context.in.GetU32();
    std::uint64_t size = context.in.GetU64();
    auto scope = static_cast<AccessScope>(context.in.GetU32());
    std::uint32_t everyoneRights = context.in.GetU32();
    std::string name = context.in.GetString();
    if (!context.in.Ok() || scope > AccessScope::CreatorOnly) return Reply(ERROR_INVALID_PARAMETER);
    // Only the low byte holds the page protection; flags above it are dropped, so 0x08000004 is
    // kept as 0x04.
    std::uint32_t base = protect & 0xFF;
    if (base != kPageReadonly && base != kPageReadwrite && base != kPageWritecopy)
        return Reply(ERROR_INVALID_PARAMETER);
    std::string key;
    if (std::optional<Reply> opened = OpenForCreate(context.peer, handle, ObjectType::Mapping, name, key))
        return opened;
    // Checked after the attempt to open, so a client may name an existing mapping with size 0. A
    // new one needs 1 byte to 1 TiB.
    if (size == 0 || size > (1ull << 40)) return Reply(ERROR_INVALID_PARAMETER);
    if (std::uint32_t error = CheckObjectQuota(context.peer.uid, true)) return Reply(error);
    auto object = std::make_unique<MappingObject>();
    // Insert and Release read this to count the memory file against the creator's descriptors.
    object->holdsDescriptor = true;
    object->type = ObjectType::Mapping;
    object->nameKey = key;
    object->scope = scope;
    object->creatorUid = context.peer.uid;
    object->size = size;
    object->protect = base;
    object->everyoneRights = everyoneRights;
    // The order matters: the file gets its size before the seals, which forbid any later change of
    // size, and the last seal keeps the set of seals as it is.
    object->memfd.Reset(::memfd_create("kavira-mapping", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // Only the host's user may open the memory file again (through /proc): a read-only descriptor
    // given to another user never becomes a writable one. Its size is sealed, so that no view loses
    // its pages to a truncation.
    if (!object->memfd || ::fchmod(object->memfd.Get(), 0600) != 0 ||
        ::ftruncate(object->memfd.Get(), static_cast<off_t>(size)) != 0 ||
        ::fcntl(object->memfd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return Reply(ERROR_NOT_ENOUGH_MEMORY);
    KernelObject* stored = object.get();
    if (std::uint32_t error = Insert(context.peer, handle, std::move(object))) return Reply(error);
    return ObjectReply(context.peer, *stored, ~0u, false);
}

// Counts a process's views, each with a reference of its own, so that the memory stays after the
// handle is closed. Mapping names a handle, but unmapping names the object's id, as the handle may
// be gone by then.
RequestResult ObjectManager::MapView(RequestContext& context, bool map) {
    ProcessState* state = StateOf(context.peer);
    if (state == nullptr) return Reply(ERROR_INVALID_HANDLE);
    if (map) {
        std::uint32_t handle = context.in.GetU32();
        KernelObject* object = ObjectOfHandle(context.peer, handle);
        if (!context.in.Ok() || object == nullptr || object->type != ObjectType::Mapping)
            return Reply(ERROR_INVALID_HANDLE);
        ++state->views[object->id];
        ++object->references;
        return Reply();
    }
    std::uint64_t id = context.in.GetU64();
    auto it = state->views.find(id);
    if (!context.in.Ok() || it == state->views.end()) return Reply(ERROR_INVALID_ADDRESS);
    // With two views of one mapping the count goes from 2 to 1 and the entry stays; the reference
    // is given back either way.
    if (--it->second == 0) state->views.erase(it);
    Release(id);
    return Reply();
}

// Changes a slot on behalf of a client, for instance one that holds its table read-only. The owner
// word comes first, then the object's type, then the rights, and the slot is touched only when all
// agree.
RequestResult ObjectManager::ChangeSlot(RequestContext& context) {
    const std::uint32_t handle = context.in.GetU32();
    const auto op = static_cast<SlotOp>(context.in.GetU32());
    const std::uint32_t owner = context.in.GetU32();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    // Take and Untake serve both types: a nonzero owner marks them as meant for a mutex, and the
    // check against the object's real type follows below.
    const bool mutexOp = op == SlotOp::ReleaseMutex || op == SlotOp::AbandonOwner ||
                         ((op == SlotOp::Take || op == SlotOp::Untake) && owner != 0);
    // An owner word names a thread of the calling process and nobody else.
    if (mutexOp && (owner == 0 || (owner & ~kOwnerMask) != 0 || context.peer.processIndex == 0 ||
                    OwnerProcessIndex(owner) != context.peer.processIndex))
        return Reply(ERROR_INVALID_PARAMETER);
    // Concerns all mutexes of one thread, so the handle is not looked at.
    if (op == SlotOp::AbandonOwner) {
        tables_.AbandonMutexesOfOwner(owner);
        return Reply();
    }
    KernelObject* object = ObjectOfHandle(context.peer, handle);
    if (object == nullptr || !object->hasSlot ||
        (object->type != ObjectType::Event && object->type != ObjectType::Mutex))
        return Reply(ERROR_INVALID_HANDLE);
    const bool modify = op == SlotOp::SetEvent || op == SlotOp::ResetEvent || op == SlotOp::PulseEvent;
    // Set, reset and pulse fit only events, and releasing only mutexes; Take and Untake pass for
    // both.
    if (modify != (object->type == ObjectType::Event) && op != SlotOp::Take && op != SlotOp::Untake)
        return Reply(ERROR_INVALID_HANDLE);
    if ((object->type == ObjectType::Mutex) != (owner != 0)) return Reply(ERROR_INVALID_PARAMETER);
    // Changing an event needs 0x0002; taking, untaking and releasing a mutex need SYNCHRONIZE.
    if (!Granted(*object, context.peer.uid, modify ? kEventModifyState : kSynchronize))
        return Reply(ERROR_ACCESS_DENIED);

    ObjectSlot& slot = tables_.Slot(object->slot);
    Reply reply;
    Take taken = Take::No;
    // Waking is the rule, and the cases that let no sleeper go on turn it off: a reset, a take, a
    // release that did not free the mutex.
    bool wake = true, freed = false;
    switch (op) {
        case SlotOp::SetEvent:
            SetEventSlot(slot);
            break;
        case SlotOp::ResetEvent:
            ResetEventSlot(slot);
            wake = false;
            break;
        case SlotOp::PulseEvent:
            wake = PulseEventSlot(slot);
            break;
        case SlotOp::Take:
            taken = TakeSlot(slot, owner);
            wake = false;
            break;
        case SlotOp::Untake:
            if (object->type == ObjectType::Event) {
                // Puts back the signal that a take used up. A manual event is left as it is.
                if (!IsManualEvent(slot)) slot.word.fetch_or(kEventSignaled);
            } else if (!ReleaseMutexSlot(slot, owner, freed)) {
                return Reply(ERROR_NOT_OWNER);
            }
            break;
        case SlotOp::ReleaseMutex:
            if (!ReleaseMutexSlot(slot, owner, freed)) return Reply(ERROR_NOT_OWNER);
            wake = freed;
            break;
        default:
            return Reply(ERROR_INVALID_PARAMETER);
    }
    // Sleepers that may only read the table are not counted: the host always wakes.
    if (wake) WakeSlot(slot);
    // Take::No for every operation but Take, so the reply has the same form for all.
    reply.message.PutU32(static_cast<std::uint32_t>(taken));
    return reply;
}

RequestResult ObjectManager::ObjectCreator(RequestContext& context) {
    const std::uint32_t handle = context.in.GetU32();
    if (!context.in.Ok()) return Reply(ERROR_INVALID_PARAMETER);
    const KernelObject* object = ObjectOfHandle(context.peer, handle);
    if (object == nullptr) return Reply(ERROR_INVALID_HANDLE);
    Reply reply;
    reply.message.PutU32(object->creatorUid);
    return reply;
}

RequestResult ObjectManager::Stats(RequestContext& context) {
    (void)context;
    Counts counts = Count();
    Reply reply;
    reply.message.PutU32(counts.objects).PutU32(counts.named).PutU32(counts.processes).PutU32(counts.handles);
    return reply;
}

// Handles are summed over the processes; views are not among them, though they too keep objects
// alive.
ObjectManager::Counts ObjectManager::Count() const {
    Counts counts{static_cast<std::uint32_t>(objects_.size()), static_cast<std::uint32_t>(names_.size()),
                  static_cast<std::uint32_t>(processes_.size()), 0};
    for (const auto& [id, state] : processes_)
        counts.handles += static_cast<std::uint32_t>(state.handles.size());
    return counts;
}

// Cleans up after a process: its mutexes are marked abandoned first, while its handles still keep
// their slots from being freed, then each handle and view gives back its reference.
void ObjectManager::OnPeerGone(Peer& peer) {
    if (peer.role != Role::Main) return;
    int abandoned = tables_.AbandonMutexesOf(peer.processIndex);
    auto it = processes_.find(peer.id);
    if (it == processes_.end()) return;
    // Taken out of processes_ before the releases, so the loops run over a state nobody else can
    // reach. Release does not touch its handles, so the log line below can still count them.
    ProcessState state = std::move(it->second);
    processes_.erase(it);
    host_->Usage(peer.uid).handles -= static_cast<std::uint32_t>(state.handles.size());
    for (const auto& [handle, id] : state.handles) Release(id);
    for (const auto& [id, count] : state.views)
        for (std::uint32_t i = 0; i < count; ++i) Release(id);
    if (abandoned > 0 || !state.handles.empty())
        host_->Log().UserLine(peer.uid, "pid %d gone: %zu handles closed, %d mutexes abandoned",
                              static_cast<int>(peer.pid), state.handles.size(), abandoned);
}

}  // namespace syshost
