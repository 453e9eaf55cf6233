// Named pipes of the root, "\\.\pipe\<name>": the server side (instances, connect, disconnect, byte
// and message type, blocking and non-blocking), waiting for a free instance, and peeking. Clients
// open a pipe with CreateFileA; both ends read and write with ReadFile and WriteFile. A broken pipe
// (ERROR_BROKEN_PIPE) is told apart from no data yet; data written before the other end closed stays
// readable.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/handle.h"
#include "platform/base/security.h"
#include "platform/base/win_types.h"
#include "platform/client/devices/file_api.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x0;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD PIPE_WAIT = 0x0;
inline constexpr DWORD PIPE_NOWAIT = 0x1;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x0;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// INVALID_HANDLE_VALUE on failure (ERROR_INVALID_NAME, ERROR_PIPE_BUSY when no instance is left,
// ERROR_ACCESS_DENIED).
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES attributes);
// TRUE once a client has connected. FALSE with ERROR_PIPE_CONNECTED when one connected before the
// call, ERROR_NO_DATA when it connected and closed again, ERROR_PIPE_LISTENING in non-blocking mode
// while none has come. `overlapped` must be NULL.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
// Breaks the connection with the current client (unread data is lost) and makes the instance ready
// for the next ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE pipe);
// TRUE when an instance is free for a client; FALSE with ERROR_FILE_NOT_FOUND when no instance
// exists, ERROR_SEM_TIMEOUT when none became free in time.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut);
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage);
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                             LPDWORD collectDataTimeout);
// The process that created the pipe instance a client handle is connected to, as the system host
// knew it (never what the server says of itself); a server handle gives this process.
BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId);
// The process that opened the pipe instance behind a server handle, as the system host saw it open
// (the kernel's credentials of its connection, never what the client says); 0 while no client has.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId);

namespace platform {

// Waits up to `timeoutMs` (INFINITE: without a bound) until the pipe has bytes to read or its other
// end (or the system host) is gone: TRUE, and PeekNamedPipe tells which. FALSE with WAIT_TIMEOUT when
// nothing came in time, with ERROR_INVALID_HANDLE at once for a handle that is no pipe (any more: a
// lost host takes them), with ERROR_OPERATION_ABORTED when CancelIoEx on the handle, or its close,
// ended the wait. A reader that must also notice a request to stop has that request cancel the wait.
BOOL WaitForPipeData(HANDLE pipe, DWORD timeoutMs);
// A descriptor of its own (the caller closes it) that polls readable when a byte-mode pipe has bytes
// or its other end went, so an event loop can wait on the pipe together with its other input; the
// bytes are still read with ReadFile, and a lost host shows only through the handle. -1 for a handle
// that is no pipe (ERROR_INVALID_HANDLE) or a message-mode end (ERROR_INVALID_FUNCTION).
int DuplicatePipeWaitDescriptor(HANDLE pipe);
// The user that created the pipe instance behind the handle, as the system host knew it.
BOOL GetNamedPipeServerUserId(HANDLE pipe, std::uint32_t& userId);
// "\\.\pipe\user\<uid>\<name>": a pipe in the user's own folder, where only that user can
// create instances, so no other user can stand in for its server.
std::string UserPipeName(std::uint32_t userId, const std::string& name);

}  // namespace platform

namespace platform::client {

bool IsPipeHandle(HANDLE handle);
// CancelIoEx without an OVERLAPPED on a pipe handle: the waits of this process's threads on the end
// (WaitForPipeData, and a blocking ReadFile or WriteFile) that are pending now end with
// ERROR_OPERATION_ABORTED. FALSE with ERROR_NOT_FOUND when none was; a wait that begins later is
// not touched (the caller that may come early asks again). Closing a client handle ends its pending
// waits as well.
BOOL CancelPipeWaits(HANDLE pipe);

}  // namespace platform::client
