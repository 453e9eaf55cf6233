// CCtapiDll: one CT-API library (ctcore32, kbcore, rdrlink32, ...) bound at run time by name, the
// terminal number it opened and the CT-BCS basic commands the suite needs, each with one result
// convention. It reports through results only; the variant with error codes is CCtapiDllEx.
#pragma once

#include "common/cardaccess/ctapi_entry_points.h"
#include "platform/base/library.h"
#include "platform/base/win_types.h"

class CCtapiDll {
public:
    // Status-word result of a command whose answer is not exactly two bytes.
    static constexpr int kMalformedAnswer = 0xFC18;
    // GetCtManufacturerData: the answer had the wrong length.
    static constexpr int kWrongAnswerLength = -1000;
    // The command buffer of OutputText holds this many text bytes.
    static constexpr size_t kMaxOutputText = 93;

    CCtapiDll() = default;
    virtual ~CCtapiDll();
    CCtapiDll(const CCtapiDll&) = delete;
    CCtapiDll& operator=(const CCtapiDll&) = delete;

    // Loads the library by name and binds CT_init, CT_data, CT_close (reader_init, reader_data,
    // reader_close with readerNames set) and the optional extras. TRUE when the three main entry
    // points exist; otherwise the library is given back and the object stays unbound.
    BOOL Load(const char* libraryName, BOOL readerNames = FALSE);
    // Gives the library back and clears every entry point; the result of the release, 0 when
    // nothing was bound.
    BOOL Unload();
    BOOL IsLoaded() const { return m_library.IsLoaded(); }

    // Stores ctn and pn and opens the terminal. A missing entry point gives -128 (ERR_HTSI).
    CtApiResultValue Init(WORD ctn, WORD pn);
    CtApiResultValue Close();
    void SetCtn(WORD ctn) { m_nCtn = ctn; }
    WORD GetCtn() const { return m_nCtn; }
    WORD GetPn() const { return m_nPn; }

    // TRUE when CT_info is bound and returns 0.
    BOOL Info(char* request, char* text);
    // The process that holds the reader; 0 when the library has no GetPid.
    LONG GetPid(LONG readerId);
    // The library's port dialog; 0 when the library has none.
    LONG ConfigurePorts();

    // Status-word results (SW1 * 256 + SW2, a negative CT-API result, or kMalformedAnswer).
    virtual int Reset(int unit = 0);
    virtual int ColdReset(int unit = 0);
    virtual int RequestICC(int unit = 0);
    virtual int DeactivateICC(int unit = 0);
    // 0 no card, 1 card present, 2 malformed answer, 3 state 5, 4 otherwise.
    virtual int GetCardState(int unit = 0);
    // ICC state 0 to 6 (see ParseIccStatus; 6: the reader is locked by another process).
    virtual int GetIccStatus(int unit = 0);
    // REQUEST ICC with the full answer to reset into the caller's buffer; *length is the buffer's
    // size in and the answer's length out. TRUE when the answer ends with SW1 0x90.
    virtual BOOL GetAtr(BYTE* answer, WORD* length, WORD* statusWord = nullptr, int unit = 0);

    // Shows a text on the reader's display. A text longer than the command buffer is refused.
    BOOL OutputText(const char* text);
    // Registers (or, with two zeros, clears) the caller's card events with the card tracking of
    // the reader interface library.
    BOOL SendCommandToDad65(DWORD first, DWORD second);
    int GetCtManufacturerData(int unit = 0);

    // The ICC state of a GET STATUS answer: 0 no card, 1 card present, 2 and 3 card states of
    // bits 1-2, 4 malformed answer, 5 the answer 69 85.
    static int ParseIccStatus(const BYTE* answer, size_t length);

    // The entry points, for callers that use one directly (null when not bound).
    PFN_CT_DATA GetDataEntry() const { return m_pData; }
    PFN_FW_TPX GetFwTPxEntry() const { return m_pFwTPx; }
    PFN_GET_READER_DATA_OBJ GetReaderDataObjEntry() const { return m_pGetReaderDataObj; }

protected:
    // One CT_data exchange with the object's CTN; *length is the buffer size in, the answer's
    // length out, and the addresses come back as CT_data left them. -128 when CT_data is not bound.
    CtApiResultValue Exchange(BYTE& dad, BYTE& sad, const BYTE* command, WORD commandLength, BYTE* answer,
                              WORD* length);
    // A CT-BCS command to the terminal (destination 1, source 2) with a 100-byte answer buffer,
    // as a status-word result.
    int SendBasicCommand(const BYTE* command, WORD commandLength, WORD answerSize = 100);
    void ClearEntryPoints();

    PFN_CT_INIT m_pInit = nullptr;
    PFN_CT_DATA m_pData = nullptr;
    PFN_CT_CLOSE m_pClose = nullptr;
    PFN_CT_INFO m_pInfo = nullptr;
    PFN_CONFIGURE_PORTS m_pConfigurePorts = nullptr;
    PFN_GET_PID m_pGetPid = nullptr;
    PFN_GET_READER_DATA_OBJ m_pGetReaderDataObj = nullptr;
    PFN_FW_TPX m_pFwTPx = nullptr;
    platform::Library m_library;
    WORD m_nCtn = 1;
    WORD m_nPn = 0;
};
