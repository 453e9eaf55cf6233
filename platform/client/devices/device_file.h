// A device handle of this process: the host's file object behind it is named by the handle's value.
// Calls go through the device channels (device_io.cpp); closing the handle cleans the file up in the
// host. Not a file of the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/client/devices/file_api.h"
#include "platform/client/objects/handle_object.h"

namespace platform::client {

class DeviceFile : public HandleObject {
public:
    DeviceFile(bool overlapped, bool directIo) : overlapped_(overlapped), directIo_(directIo) {}
    HandleType Type() const override { return HandleType::Device; }
    void Closed(void* handle) override;

    bool DirectIo() const { return directIo_; }
    // One request: `sendOutput` carries the output buffer's contents to the driver too.
    BOOL Call(HANDLE handle, std::uint32_t op, DWORD code, const void* input, DWORD inputSize, void* output,
              DWORD outputSize, bool sendOutput, LPDWORD done, LPOVERLAPPED overlapped);

private:
    bool overlapped_;
    bool directIo_;
};

// The device of that name ("name" or "name\rest", after "\\.\"); INVALID_HANDLE_VALUE with the
// driver's refusal as the last error.
HANDLE OpenDevice(const std::string& name, DWORD desiredAccess, DWORD flags);
BOOL DeviceRead(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
BOOL DeviceWrite(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);

}  // namespace platform::client
