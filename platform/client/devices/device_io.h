// Device I/O of user-mode programs: the drivers' devices of the root's system host, opened with
// CreateFileA on "\\.\name" or "\\.\name\rest" (file_api.h), then read, written and controlled,
// synchronously or overlapped, as Win32 does it. Each call is one round trip to the host; an
// overlapped call that the driver leaves pending completes later into the caller's OVERLAPPED,
// buffer and event. Not the driver side (platform/kernel).
#pragma once

#include "platform/base/handle.h"
#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"
#include "platform/client/devices/file_api.h"

// A device-control request. Overlapped (handle opened with FILE_FLAG_OVERLAPPED and an OVERLAPPED
// given): FALSE with ERROR_IO_PENDING while the driver holds it; the OVERLAPPED's event is reset at
// the call and set at completion. Errors are the driver's NTSTATUS mapped as Windows maps them.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
// The result of an overlapped call: ERROR_IO_INCOMPLETE while it is pending and `wait` is FALSE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Asks the driver to cancel the calling thread's pending requests on the handle (they complete with
// ERROR_OPERATION_ABORTED when the driver honours it).
BOOL CancelIo(HANDLE file);
// The same for every request of this process on the handle, or for the one of that OVERLAPPED. On a
// pipe handle: the pending waits of this process's threads on it (named_pipe.h, CancelPipeWaits).
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
// Whether the OVERLAPPED's request has completed.
bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped);
