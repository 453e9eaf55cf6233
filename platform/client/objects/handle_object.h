// What a handle of this process refers to, on the client side: a host object (event, mutex, mapping,
// pipe instance) or a local one (pipe client end, process). The table of handles keeps one per handle;
// reads, writes and waits go to it. Not the host's object (syshost/object_manager.h).
#pragma once

#include <cstdint>

#include "platform/base/error.h"
#include "platform/base/win_types.h"

namespace platform::client {

enum class HandleType : std::uint8_t {
    None = 0,
    Event = 1,
    Mutex = 2,
    Mapping = 3,
    PipeServer = 4,
    PipeClient = 5,
    Process = 6,
    Device = 7,
};

class HandleObject {
public:
    virtual ~HandleObject() = default;
    virtual HandleType Type() const = 0;
    // True when the host holds the object for this handle: closing the handle tells the host.
    virtual bool HostBound() const { return false; }
    // True when the handle is dead once the host has gone (every host-bound one, and ends of pipes
    // the host paired): later calls on it fail with ERROR_INVALID_HANDLE.
    virtual bool EndsWithHost() const { return HostBound(); }
    // The handle was closed (and is gone from the table); the object may tell its owner.
    virtual void Closed(void* handle) { (void)handle; }

    // ReadFile and WriteFile on the handle; the default refuses.
    virtual BOOL Read(void* buffer, DWORD size, DWORD* done) {
        (void)buffer, (void)size, (void)done;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    virtual BOOL Write(const void* buffer, DWORD size, DWORD* done) {
        (void)buffer, (void)size, (void)done;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Waits on objects that are not in the shared table: a descriptor to poll, and whether the
    // object is signalled now. -1: not waitable this way.
    virtual int WaitFd() const { return -1; }
    virtual bool Signaled() { return false; }
};

}  // namespace platform::client
