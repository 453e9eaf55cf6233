#include "syshost/registry_service.h"

#include "platform/base/user_identity.h"
#include "platform/registry/remote_write.h"

namespace syshost {

namespace {

constexpr std::int64_t kListCheckMs = 1000;

}  // namespace

void RegistryService::Attach(Host& host) {
    host_ = &host;
    host.Handle(Request::RegistryWrite, [this](RequestContext& c) { return Write(c); });
    CheckList();
}

// Looks now and then whether the list of privileged users counts and whether the store's files may
// be used, and says so when that changes: the log names a file that is refused, and why.
void RegistryService::CheckList() {
    Privileged(static_cast<uid_t>(-2));
    std::string refused;
    platform::registry::CheckStoreFiles(host_->Options().root / "registry.db", true, false, refused);
    if (!refused.empty() && refused != toldStore_) host_->Log().Line("refused %s", refused.c_str());
    toldStore_ = refused;
    host_->AddTimer(kListCheckMs, [this] { CheckList(); });
}

bool RegistryService::Privileged(uid_t uid) {
    std::string ignored;
    bool privileged = platform::IsPrivilegedUser(uid, &ignored);
    if (!ignored.empty() && ignored != toldIgnored_)
        host_->Log().Line("privileged_uids ignored: %s (it must be a regular file of the root's owner (or "
                          "root) with one link, writable by nobody else)",
                          ignored.c_str());
    toldIgnored_ = ignored;
    return privileged;
}

RequestResult RegistryService::Write(RequestContext& context) {
    if (!store_) {
        LONG rc = platform::registry::StoreConnection::Open(host_->Options().root / "registry.db", store_);
        if (rc != ERROR_SUCCESS) return Reply(static_cast<std::uint32_t>(rc));
    }
    platform::registry::RemoteResult result;
    LONG rc = platform::registry::ExecuteRemote(*store_, context.peer.uid, Privileged(context.peer.uid),
                                                context.in, context.fds, result);
    Reply reply(static_cast<std::uint32_t>(rc));
    if (rc == ERROR_SUCCESS) platform::registry::PutResult(reply.message, result);
    return reply;
}

}  // namespace syshost
