// Events, mutexes and waits across the processes of a root, with Win32 names and results. Objects are
// named ("Global\x" and plain names: the machine; "Local\x": the caller's session) or unnamed; they
// live while any process holds a handle; a mutex whose owning thread or process ends is abandoned.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/security.h"
#include "platform/base/win_types.h"
#include "platform/client/objects/access_rights.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
// WAIT_TIMEOUT (258) is in platform/base/error.h.

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Releases the current waiters (all of a manual-reset event, one of an auto-reset event) and leaves
// the event not signalled.
BOOL PulseEvent(HANDLE event);

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

BOOL CloseHandle(HANDLE handle);

namespace platform {

// True when `handle` is an event handle of this process that may set and reset the event: a value
// taken from outside input is checked with it before it is used as an event.
bool IsModifiableEvent(HANDLE handle);

// The user whose process made the object behind a handle of this process (an event, mutex,
// mapping or pipe): whether a named object found already there is another user's. False with
// ERROR_INVALID_HANDLE for a handle the host does not hold.
bool GetObjectCreator(HANDLE handle, std::uint32_t& uid);

// Whether a named object found already made was made by a user other than this process's (with
// `privilegedAsOwn`, other than a privileged user too): such an object is neither used nor trusted.
// `creator` tells who made it; an object whose maker cannot be learned counts as another's, no
// object (null) as nobody's. Not an access check: who may open an object is the object manager's.
bool MadeByAnotherUser(HANDLE object, std::uint32_t& creator, bool privilegedAsOwn = false);

}  // namespace platform
