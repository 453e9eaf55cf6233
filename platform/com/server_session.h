// One client's connection to this server process as the server keeps it: who the client is (as
// the system host told), whether the server's security admits that user, and the objects the
// client holds here, each interface by an id of its own (ipid). Requests of any of the client's
// channels are served here; ids of other clients' objects are unknown here. Not the channels'
// threads (com_server.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/com/com_types.h"
#include "platform/com/interface_table.h"

namespace platform::com {

class WireWriter;

struct CallerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

class ServerSession {
public:
    // `factory` (may be null: the class was revoked meanwhile) is held until the session ends.
    ServerSession(std::uint64_t id, CallerCredentials caller, bool admitted, IClassFactory* factory);
    // Releases every object the client still holds here.
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    std::uint64_t Id() const { return id_; }
    const CallerCredentials& Caller() const { return caller_; }

    // Serves one request (the bytes and descriptors that came on a channel) and gives the answer.
    // An added channel the request brought, accepted, lands in `newChannel` for the caller to serve.
    std::vector<std::uint8_t> Serve(const std::uint8_t* data, std::size_t size, std::vector<UniqueFd>& fds,
                                    UniqueFd& newChannel);
    // Releases every object now (the client went, or the server is disconnecting its clients).
    void ReleaseAll();
    // Room for one more channel of the session (within its own bound and its user's); given back as
    // each channel ends, its first one included.
    bool TakeChannelRoom();
    void GiveChannelRoom();

private:
    struct Entry {
        IUnknown* itf = nullptr;  // one reference, held for the client
        const InterfaceDesc* desc = nullptr;
    };
    HRESULT Add(IUnknown* itf, const InterfaceDesc& desc, std::uint64_t& ipid);
    // The answer to a creation or QueryInterface: the result, and the id of the new interface `itf`
    // (whose reference the table takes, or which is released when it cannot). `desc`, its interface's
    // description, is used only when `hr` succeeded (none exists for an interface nobody registered).
    std::vector<std::uint8_t> AnswerNew(WireWriter& out, HRESULT hr, void* itf, const InterfaceDesc* desc);
    // The entry's interface with a reference of the caller's, or null for an unknown ipid.
    IUnknown* Use(std::uint64_t ipid, const InterfaceDesc*& desc);

    const std::uint64_t id_;
    const CallerCredentials caller_;
    const bool admitted_;
    bool overQuota_ = false;  // the user's clients hold all the channels they may: every request is refused
    IClassFactory* factory_;
    std::mutex mutex_;
    std::map<std::uint64_t, Entry> objects_;
    std::size_t channels_ = 0;
};

// The caller of the method running on this thread (set by a channel's thread while it serves).
void SetThreadCaller(const CallerCredentials* caller);

}  // namespace platform::com
