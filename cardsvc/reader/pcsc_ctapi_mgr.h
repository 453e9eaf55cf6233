// The worker that owns a reader's CT-API connection for the service: it opens a free reader,
// identifies it, opens the driver device, registers the reader with the smart-card subsystem and
// announces it to the driver; it gives the reader up when a CT-API application asks for it, when the
// device reports it gone or when the reader is suspended, and takes it back when it is free again.
#pragma once

#include <string>

#include "platform/base/win_types.h"

struct CPcScReaderContext;
class CMemBlock;

class CPcScCtapiMgr {
public:
    static constexpr DWORD kPidNotValid = 0x0A000000;
    // While the service holds the reader, or waits for it, the worker looks at the clock this often
    // (its alive stamp, the holder's process id) when no event wakes it.
    static constexpr DWORD kIdleWakeMs = 1000;
    // While a release request is refused for a CT-API client's hold, the worker looks again this often,
    // so that a hold that ends while the requester still waits gives the reader up then.
    static constexpr DWORD kRefusedReleaseWakeMs = 100;
    // The pause after closing the reader at the worker's end.
    static constexpr DWORD kCloseSettleMs = 2000;

    virtual ~CPcScCtapiMgr() = default;

    // The worker function.
    static DWORD Start(CPcScReaderContext* context);
    void ManageReader();
    BOOL WaitForFreeCtapi();
    BOOL GiveUpCtapi();
    void MonitorSharedCtapi();
    BOOL CloseResources();
    DWORD IsPcScSupported();
    BOOL ResetUsbHubs();

private:
    void Log(const std::string& text) const;
    // The reader ID text (at most 15 characters): the stored ID bytes, else the reader's manufacturer
    // data (under the CT lock, which the caller holds). Kept in the context and logged.
    std::string ReaderIdText(const CMemBlock& stored);
    // Identification, device, registration and announcement after a successful open.
    void TakeOver();
    void SetConnectionState(DWORD state);
    // IOCTL_SCBRIDGE_INIT_IFD with the three kernel events: the reader is the service's now.
    void AnnounceToDriver();
    // After a failure while taking the reader over in this pass: device closed, names forgotten,
    // reader closed (the caller still holds the CT lock and releases it).
    void GiveUpAfterFailure();
    // The reader's device closed (an error logged) and its PC/SC names forgotten.
    void CloseDeviceAndForgetReader();
    // The second slot following the shared connection: taking the slot over once it opened (TRUE
    // when taken), and letting it go once it closed or this slot's device failed.
    BOOL FollowOpening();
    void FollowClosing();

    CPcScReaderContext* m_pContext = nullptr;
    DWORD m_nLastOwnerPid = kPidNotValid;
    DWORD m_nRetryInterval = 2000;
    // The release request now set was refused (and logged) for a CT-API client's hold.
    BOOL m_bReleaseRefused = FALSE;
};
