// A device file the host itself holds in its I/O manager: the resource manager's way to a reader's
// smart-card interface. Requests run on the calling thread as a device channel's would; a request
// the driver holds is waited for (and can be cancelled from another thread by its cookie).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ntstatus.h"
#include "platform/kernel/io_manager.h"

namespace syshost {

class KernelFile {
public:
    // Opens "\\?\..." or "\\.\..." (the path of a device interface or a link) for `self`.
    static std::unique_ptr<KernelFile> Open(kernel::IoManager& io, const kernel::ProcessIdentity& self,
                                            const std::string& path, NTSTATUS& status);
    ~KernelFile();
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;

    // A device control with up to `outRoom` bytes of output. `cookie` (when given) is set before the
    // request goes, so another thread can cancel it.
    NTSTATUS Control(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outRoom,
                     std::vector<std::uint8_t>& out, std::atomic<std::uint64_t>* cookie = nullptr);
    // The same without waiting: `done` gets the status and the output on the thread that completes
    // the request (the calling one when the driver ends it at once). `cookie` as for Control; the
    // caller clears it once the request has ended.
    using Done = std::function<void(NTSTATUS status, std::vector<std::uint8_t>& out)>;
    void ControlAsync(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outRoom, Done done,
                      std::atomic<std::uint64_t>* cookie = nullptr);
    // Cancels the request of that cookie, when it is still running.
    void Cancel(std::uint64_t cookie);

private:
    kernel::DeviceRequest ControlRequest(std::uint32_t code, const std::vector<std::uint8_t>& in,
                                         std::uint32_t outRoom) const;
    KernelFile(kernel::IoManager& io, const kernel::ProcessIdentity& self, std::uint32_t handle)
        : io_(io), self_(self), handle_(handle) {}

    kernel::IoManager& io_;
    kernel::ProcessIdentity self_;
    std::uint32_t handle_;
};

}  // namespace syshost
