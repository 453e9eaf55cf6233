// The CT-BCS layer of a reader object: the terminal commands (destination 1) that the library
// answers or prepares itself before the reader sees them: PIN verification and modification on
// the reader's keypad with the key words that drive the prompt, the terminal's own files, interface
// parameters, the freeze commands that wait for a card change, and the PC/SC service's card
// tracking. Everything else goes to the reader unchanged.
#pragma once

#include <atomic>
#include <vector>

#include "platform/base/handle.h"
#include "rdrlink32/reader/ct_api_base.h"
#include "rdrlink32/terminal/ct_file_system.h"

class CCtApiBcs : public CCtApiBase {
public:
    explicit CCtApiBcs(ReaderId readerId);
    ~CCtApiBcs() override;

    void CardStatusChanged(int inserted) override;
    BOOL SetupCardTracking(HANDLE cardEvent, HANDLE secondEvent) override;
    void SetDebugOutput(CDebugOutput* channel) override;
    BOOL HandleCtRequest(CCtRequestObj& request) override;

    virtual BOOL PerformVerification(CCtRequestObj& request);
    virtual BOOL ModifyVerification(CCtRequestObj& request);
    virtual BOOL PerformVerficationClass2(CCtRequestObj& request);
    virtual BOOL PerformVerficationClass3(CCtRequestObj& request, bool modify);
    virtual BOOL ModifyVerficationClass2(CCtRequestObj& request);
    virtual BOOL SelectFile(CCtRequestObj& request);
    virtual BOOL ReadBinary(CCtRequestObj& request);
    virtual BOOL WriteBinary(CCtRequestObj& request) {
        (void)request;
        return FALSE;
    }
    virtual BOOL VerifyOnCt(CCtRequestObj& request) {
        (void)request;
        return FALSE;
    }
    virtual BOOL SetInterfaceParam(CCtRequestObj& request);
    virtual BOOL Freeze(CCtRequestObj& request);
    virtual BOOL WaitFreeze(CCtRequestObj& request);
    virtual BOOL Reset1(CCtRequestObj& request);
    virtual void SendKeyToPipe(DWORD word, const std::vector<BYTE>& extra = {});

    // Set while the reader runs a PIN dialogue that this layer only forwards.
    void SetVerificationRunning(BOOL running) { verificationRunning_ = running ? 1 : 0; }

    DWORD GetFreezeMode() const { return freezeMode_; }
    DWORD GetCardState() const { return cardState_; }
    DWORD GetPinTimeout() const { return pinTimeout_; }

protected:
    CCtFileSystem& FileSystem() { return fileSystem_; }
    // Whether the PIN prompt is shown for the next verification (the reader lines set it per request).
    void SetShowDialog(DWORD value) { showDialog_ = value; }

private:
    // Start word, the reader's PIN entry, stop word, for both class-2 operations.
    BOOL RunClass2(CCtRequestObj& request, bool modify);
    void ReadTimeoutAndShow(CCtRequestObj& request, bool logShow);
    void WaitForCardChange(CCtRequestObj& request);

    DWORD freezeMode_ = 0;
    HANDLE cardStatusEvent_ = nullptr;
    CCtFileSystem fileSystem_;
    std::atomic<DWORD> cardState_{2};
    HANDLE cardEvent_ = nullptr;
    HANDLE secondEvent_ = nullptr;
    DWORD showDialog_ = 1;
    DWORD verificationRunning_ = 0;
    DWORD pinTimeout_ = 15;
};
