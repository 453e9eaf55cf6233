// The service's handle on one reader's driver device (the USB reader driver's service channel, or
// the virtual reader device of a reader that is not on USB): open with its retries and the virtual
// plug, close with the unplug, and every control request under the device's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "common/data/mem_block.h"
#include "platform/base/handle.h"
#include "platform/base/library.h"

struct CPcScReaderContext;

class CPcScServiceDevice {
public:
    static constexpr int kErrOpen = 106;
    static constexpr int kErrClose = 107;
    static constexpr int kErrIo = 108;
    using PlugFn = int (*)(std::int32_t port, void* callback);
    // The USB reader driver's ports: their devices are the driver's, never virtual ones.
    static constexpr WORD kFirstUsbPort = 52;
    static constexpr WORD kLastUsbPort = 83;
    // While nothing is plugged, an open plugs at its first failed try and, on a virtual port, again
    // after this many.
    static constexpr DWORD kReplugTries = 10;
    // While the open waits for the device, whether the reader is still there is looked at after this
    // many failed tries.
    static constexpr DWORD kPresenceTries = 5;
    // Whether a port's device is one the bus enumerator plugs.
    static BOOL IsVirtualPort(WORD port);

    CPcScServiceDevice() = default;
    virtual ~CPcScServiceDevice();
    CPcScServiceDevice(const CPcScServiceDevice&) = delete;
    CPcScServiceDevice& operator=(const CPcScServiceDevice&) = delete;

    void SetContext(CPcScReaderContext* context) { m_pContext = context; }
    // `readerThere` (when given) tells whether the reader itself is still there: the open that waits
    // for a device still appearing gives up when the reader has gone meanwhile (pulled while the
    // service brought it up), rather than wait out every try for a device that will not come.
    BOOL Open(BOOL failHard, const std::function<BOOL()>& readerThere = {});
    BOOL Close();
    BOOL DoIo(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength, DWORD* returned,
              BOOL failHard);
    // The output block's length becomes the bytes returned.
    BOOL DoIo(DWORD code, const CMemBlock& input, CMemBlock& output, BOOL failHard);
    // A control request that may wait in the driver (the fetch of the next request): outside the
    // device's lock, so that the device's other requests and its close do not wait behind it; the
    // close ends it (EndWaitingCall) before the handle goes. FALSE with GetLastError() when it failed.
    BOOL WaitingIo(DWORD code, const CMemBlock& input, CMemBlock& output);
    // Cancels a waiting request of this process on the device, if one is waiting now.
    void EndWaitingCall();
    BOOL IsOpen() const;
    BOOL HasHandle() const { return m_hDevice != nullptr; }
    int Plug(WORD port);
    int UnPlug(WORD port);
    DWORD GetLastError() const { return m_nLastError; }

private:
    // A device call on `handle` failed with `error`: logged; a handle that is no longer the device's
    // (invalid, or its reader gone, which asks for a reopen) is dropped and closed.
    void IoFailed(HANDLE handle, DWORD error);
    void Log(const std::string& text) const;
    void ForgetHandle();

    std::atomic<HANDLE> m_hDevice{nullptr};
    DWORD m_nLastError = 0;
    CPcScReaderContext* m_pContext = nullptr;
    std::recursive_mutex m_lock;
    // Held shared by a waiting request for as long as it uses the handle; the close takes it alone.
    std::shared_timed_mutex m_waitGate;
    HMODULE m_hPlugLibrary = nullptr;
    PlugFn m_pPlug = nullptr;
    PlugFn m_pUnPlug = nullptr;
    std::atomic<BOOL> m_bClosing{FALSE};
};
