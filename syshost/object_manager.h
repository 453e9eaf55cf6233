// The object manager: named and unnamed events, mutexes and file mappings with Windows lifetime (an
// object lives while any process holds a handle or a mapped view), the "Global\" and "Local\"
// namespaces, access by scope and user, and mutex abandonment when a process goes. Other services
// (named pipes, later devices) keep their objects here too, to share handles and lifetime.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/base/unique_fd.h"
#include "syshost/host.h"
#include "syshost/host_service.h"
#include "syshost/shared_tables.h"

namespace syshost {

enum class ObjectType : std::uint32_t { Event = 1, Mutex = 2, Mapping = 3, PipeInstance = 4 };

struct KernelObject {
    virtual ~KernelObject() = default;
    std::uint64_t id = 0;
    ObjectType type = ObjectType::Event;
    std::string nameKey;  // empty for an unnamed object
    AccessScope scope = AccessScope::Default;
    uid_t creatorUid = 0;
    std::uint32_t references = 0;  // handles and mapped views, over all processes
    bool hasSlot = false;
    SharedTables::SlotRef slot;
    // Counted against its creator's limits: as an object, and as a descriptor the host holds.
    bool holdsDescriptor = false;
    // What an access list gave every user (other users than the creator may have no more).
    std::uint32_t everyoneRights = 0;
};

struct MappingObject : KernelObject {
    platform::UniqueFd memfd;
    std::uint64_t size = 0;
    std::uint32_t protect = 0;
};

class ObjectManager : public HostService {
public:
    void Attach(Host& host) override;
    void OnPeerGone(Peer& peer) override;

    SharedTables& Tables() { return tables_; }

    // Adds an object with one handle of the peer; the name key must be free (or empty).
    std::uint32_t Insert(Peer& peer, std::uint32_t handle, std::unique_ptr<KernelObject> object);
    KernelObject* FindNamed(const std::string& key);
    KernelObject* Find(std::uint64_t id) {
        auto it = objects_.find(id);
        return it == objects_.end() ? nullptr : it->second.get();
    }
    KernelObject* ObjectOfHandle(const Peer& peer, std::uint32_t handle);
    // ERROR_NOT_ENOUGH_QUOTA when the user may make no more objects (holding a descriptor here).
    std::uint32_t CheckObjectQuota(uid_t uid, bool descriptor);
    // Gives the peer a handle to an existing object.
    std::uint32_t BindHandle(Peer& peer, std::uint32_t handle, KernelObject& object);
    // A reference the kernel holds (no process handle) to the named event of that name, made when
    // missing; its creator is `uid`. nullptr when the name is taken by another kind of object.
    KernelObject* RetainKernelEvent(const std::string& name, bool manual, uid_t uid);
    // Drops one reference; the object goes with the last.
    void Release(std::uint64_t id);
    // Whether a process of `uid` may open the object, or an object of that scope and creator.
    static bool MayOpen(const KernelObject& object, uid_t uid) {
        return MayOpen(object.scope, object.creatorUid, uid);
    }
    static bool MayOpen(AccessScope scope, uid_t creatorUid, uid_t uid);
    // Whether a process of `uid` may have `desiredAccess` (~0u: all) to the object.
    static bool Granted(const KernelObject& object, uid_t uid, std::uint32_t desiredAccess);
    // Writes the slot's table, index and object id, with the table's descriptor the first time the
    // peer meets that table.
    void PutSlot(Peer& peer, const KernelObject& object, Reply& reply);

    // The name key of a kernel object name in the peer's session, or an error.
    static std::uint32_t NameKey(const std::string& name, std::uint32_t session, std::string& key);

    struct Counts {
        std::uint32_t objects, named, processes, handles;
    };
    Counts Count() const;

private:
    struct ProcessState {
        std::unordered_map<std::uint32_t, std::uint64_t> handles;
        std::unordered_map<std::uint64_t, std::uint32_t> views;
        std::vector<bool> tablesSent;
    };
    ProcessState* StateOf(const Peer& peer);
    std::uint32_t CheckHandle(const Peer& peer, const ProcessState* state, std::uint32_t handle);

    // The start of a create call with a name: the name's key, and the reply when an object of that
    // name exists already (a handle to it, or the error); nothing when the object is to be made.
    std::optional<Reply> OpenForCreate(Peer& peer, std::uint32_t handle, ObjectType type,
                                       const std::string& name, std::string& key);
    RequestResult CreateSync(RequestContext& context, ObjectType type);
    RequestResult OpenByName(RequestContext& context, ObjectType type);
    RequestResult CloseHandle(RequestContext& context);
    RequestResult CreateMapping(RequestContext& context);
    RequestResult MapView(RequestContext& context, bool map);
    RequestResult Stats(RequestContext& context);
    // The uid whose process made the object a handle of the caller refers to.
    RequestResult ObjectCreator(RequestContext& context);
    // A state change of an event or mutex for a process that may only read the object's table.
    RequestResult ChangeSlot(RequestContext& context);
    Reply ObjectReply(Peer& peer, KernelObject& object, std::uint32_t desiredAccess, bool existed);

    Host* host_ = nullptr;
    SharedTables tables_;
    std::unordered_map<std::uint64_t, std::unique_ptr<KernelObject>> objects_;
    std::unordered_map<std::string, std::uint64_t> names_;
    std::unordered_map<PeerId, ProcessState> processes_;
    std::uint64_t nextId_ = 1;
};

}  // namespace syshost
