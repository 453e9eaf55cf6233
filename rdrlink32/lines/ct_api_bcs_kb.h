// The keyboard reader of the library (reader 0, CT port 50): driven through a second CT-API
// library of its own (`DllKb`, "kbcore.DLL" by default), loaded at CT_INIT and given back at
// CT_CLOSE. Requests go to it with retries only where a repetition changes nothing; a few terminal
// requests are answered here; card changes come from the keyboard card monitor (kb_card_monitor.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"
#include "rdrlink32/reader/ct_api_tcos.h"

class CDebugOutput;

class CCtApiBcsKb : public CCtApiTcos {
public:
    static constexpr const char* kLineKey = "Software\\VARNOX\\Kavira Base Components\\Reader\\Kavira KB";
    static constexpr const char* kDefaultLibrary = "kbcore.DLL";
    static constexpr DWORD kMaxAttempts = 10;

    CCtApiBcsKb();
    ~CCtApiBcsKb() override;

    // CardStatusChanged runs on the monitor's thread: under this object's state lock.
    void CardStatusChanged(int inserted) override;
    signed char TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                            WORD& lenr) override;
    void TransmitRequest(CCtRequestObj& request) override;
    void CloseDevice() override;
    BOOL OpenDevice() override;
    BOOL FixRequest(CCtRequestObj& request) override;
    void LogOwnerPid() override;
    BOOL HandleCtRequest(CCtRequestObj& request) override;
    std::string GetReaderTag() override { return "KVPS2"; }

    // GET STATUS 81, the version record and the CRC text, answered here; FALSE for any other request.
    BOOL ProcessInternalReader(CCtRequestObj& request);
    // The 12-byte version record: this library's version, then the keyboard's from its 3-byte answer.
    std::vector<BYTE> VersionRecord();
    // 1 when the second library reports a card, else 0 (the older systems' monitor asks this).
    int QueryCardState();

    // How often a request of that command id is sent at most: `Retry` (1 to 10) for the requests
    // that change nothing, once for every other.
    static DWORD AttemptsFor(int commandId, const BYTE* command, WORD lenc, DWORD retry);
    // Whether `DllKb` is a bare file name (no folder, drive or "..").
    static bool IsBareLibraryName(const std::string& name);
    // The command as the keyboard reader gets it: tag 80's time of 16 s or more becomes 50 s.
    const std::vector<BYTE>& FixedCommand() const { return fixed_; }

private:
    // Up to `attempts` CT_data calls of the second library; the last result.
    signed char DoCtIo(WORD ctn, BYTE& dad, BYTE& sad, const BYTE* command, WORD lenc, BYTE* response, WORD& lenr,
                       DWORD attempts);

    std::unique_ptr<CDebugOutput> channel_;
    std::string libraryName_;
    CCtapiDll library_;
    DWORD retry_ = 3;
    std::mutex stateMutex_;
    // The copy of the request FixRequest changed, for the request it belongs to.
    std::vector<BYTE> fixed_;
    const CCtRequestObj* fixedFor_ = nullptr;
};
