// CCtapiDllEx: the CT-API library binding with a default library ("ctcore32.dll"), the suite's
// error codes (thrown as CExceptionExt while exceptions are on) and APDU transmission. Exceptions
// of the library turn into error codes; the suite's own exception passes unchanged.
#pragma once

#include <string>

#include "common/cardaccess/ctapi_dll.h"
#include "common/data/apdu.h"
#include "common/data/mem_block.h"

class CCtapiDllEx : public CCtapiDll {
public:
    // Error codes.
    static constexpr int kErrLoad = 10000;      // library missing or lacks a main entry point
    static constexpr int kErrInit = 10001;      // CT_init failed (value1: the CT-API result)
    static constexpr int kErrClose = 10002;     // not ready, or CT_close failed
    static constexpr int kErrData = 10003;      // CT_data failed (value1: the CT-API result)
    static constexpr int kErrNotReady = 10004;  // CheckReady with its flag set
    static constexpr int kErrFrameworkException = 10100;
    static constexpr int kErrOtherException = 10101;
    // The answer buffer offered to CT_data by Data.
    static constexpr DWORD kAnswerSize = 512;

    CCtapiDllEx() = default;
    ~CCtapiDllEx() override;

    // Loads the library when none is bound, then opens the terminal. TRUE on success.
    BOOL Open(WORD ctn, WORD pn);
    // Closes the terminal and always gives the library back. TRUE only when CT_close returned 0.
    BOOL Close();
    // One CT_data exchange; the addresses come back as CT_data returned them.
    BOOL Data(BYTE* dad, BYTE* sad, const CMemBlock& command, CMemBlock& answer);
    // Sends the command with its addresses; the response receives the answer and the addresses.
    BOOL Transmit(const CApduCommand& command, CApduResponse& response);
    CtApiResultValue GetLastCtResult() const { return m_nLastCtResult; }
    BOOL CheckReady(BOOL throwIfNot);
    int SetError(int code, const char* text = "", LONG value1 = 0, LONG value2 = 0);

    int GetLastErrorCode() const { return m_nLastErrorCode; }
    void SetThrowExceptions(BOOL on) { m_bExceptions = on; }
    BOOL GetThrowExceptions() const { return m_bExceptions; }
    void SetLibraryName(const std::string& name) { m_strLibraryName = name; }
    const std::string& GetLibraryName() const { return m_strLibraryName; }

private:
    // Runs an operation, turning exceptions of the library into error codes.
    template <typename Fn>
    BOOL Guarded(Fn&& fn);

    int m_nLastErrorCode = 0;
    BOOL m_bExceptions = TRUE;
    CtApiResultValue m_nLastCtResult = 0;
    std::string m_strLibraryName = "ctcore32.dll";
};
