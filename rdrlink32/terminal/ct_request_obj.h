// The record of one CT_DATA request as it travels through a reader object: the caller's arguments
// (by reference), the status word a local handler sets, the data objects parsed from the command,
// the command's classification, answering within the caller's buffer, and the request and answer
// log lines. Every layer of the reader library reads and answers requests only through it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "rdrlink32/terminal/ct_tlv.h"

class CCtApiBase;
class CDebugOutput;

// Command ids of the classification (names as the log shows them).
enum CtCommandId : int {
    eCmdRequestIcc = 0,
    eCmdResetCtHardware = 1,
    eCmdReset = 2,
    eCmdResetAtr = 3,
    eCmdResetHistory = 4,
    eCmdGetStatus = 5,
    eCmdEject = 6,
    eCmdPerformVerification = 7,
    eCmdModifyVerification = 8,
    eCmdSetInterfaceParameter = 9,
    eCmdFreeze = 10,
    eCmdReset1 = 11,
    eCmdDeactivate = 12,
    eCmdSelectFile = 13,
    eCmdReadBinary = 14,
    eCmdWriteBinary = 15,
    eCmdVerify = 16,
    eCmdWaitFreeze = 17,
    eCmdPropGetAllVersions = 18,
    eCmdPropHwReset = 19,
    eCmdPropChangeSpeed = 20,
    eCmdPropGetCrcStatistic = 21,
    eCmdTest1 = 22,
    eCmdTest2 = 23,
    eCmdInternalInit = 24,
    eCmdInternalClose = 25,
    eCmdUnknownB = 26,
    eCmdUnknownC = 27,
    ePropInternalInit = 28,
    ePropInternalClose = 29,
    ePropInternalSetupReaderDataObj = 30,
    eCmdPropFfB1 = 31,
    eCmd2016 = 32,
    eCmd2017 = 33,
    eCmdOther = 34,
};

// Status words beyond SW1 SW2.
inline constexpr DWORD kStatusNone = 0xAA00;      // no status set
inline constexpr DWORD kStatusComplete = 0xAA01;  // the answer is complete as it stands

class CCtRequestObj {
public:
    static constexpr int kMaxDataObjects = 9;

    // From the arguments of reader_data: the buffer size is the response length passed in, the
    // response length starts at 0. `command` may be written (P2 of a biometric verification).
    CCtRequestObj(WORD ctn, BYTE& dad, BYTE& sad, WORD lenc, BYTE* command, WORD& lenr, BYTE* response,
                  signed char& result);
    // A request of the library itself: source 2 (the host), a copy of the command, the answer into
    // `answerBuffer` (its size is the buffer size). The record owns addresses, length and result.
    CCtRequestObj(WORD ctn, BYTE dad, const std::vector<BYTE>& command, std::vector<BYTE>& answerBuffer);
    virtual ~CCtRequestObj() = default;
    CCtRequestObj(const CCtRequestObj&) = delete;
    CCtRequestObj& operator=(const CCtRequestObj&) = delete;

    int ClassifyCommand() const;
    static const char* CommandName(int id);

    BYTE GetCla() const { return CommandByte(0); }
    BYTE GetIns() const { return CommandByte(1); }
    BYTE GetP1() const { return CommandByte(2); }
    BYTE GetP2() const { return CommandByte(3); }
    // The command byte at `index`, 0 beyond the command.
    BYTE CommandByte(DWORD index) const { return index < lenc_ ? command_[index] : 0; }
    void SetIns(BYTE value) { SetCommandByte(1, value); }
    void SetP2(BYTE value) { SetCommandByte(3, value); }

    WORD GetCtn() const { return ctn_; }
    BYTE GetDad() const { return *dad_; }
    BYTE GetSad() const { return *sad_; }
    void SetDad(BYTE value) { *dad_ = value; }
    void SetSad(BYTE value) { *sad_ = value; }
    WORD GetCommandLength() const { return lenc_; }
    BYTE* GetCommand() const { return command_; }
    signed char GetResult() const { return *result_; }
    void SetResult(signed char value) { *result_ = value; }
    WORD GetResponseLength() const { return *lenr_; }
    void SetResponseLength(WORD length) { *lenr_ = length <= bufferSize_ ? length : bufferSize_; }
    BYTE* GetResponse() const { return response_; }
    WORD GetBufferSize() const { return bufferSize_; }

    // Copies n bytes at the response length and advances it; 0 (nothing written) when they do not fit.
    BOOL AppendAnswer(const BYTE* bytes, DWORD count);
    // Replaces the whole answer by `bytes`, cut at the buffer size.
    void SetAnswer(const BYTE* bytes, DWORD count);
    // Records the end of an exchange with the reader: the result, the answer's length (none when the
    // exchange failed) and, on success, the addresses the answer came with; the request is complete.
    void CompleteExchange(signed char result, WORD length, BYTE dad, BYTE sad) {
        SetResponseLength(result == 0 ? length : 0);
        SetResult(result);
        if (result == 0) {
            SetDad(dad);
            SetSad(sad);
        }
        SetStatus(kStatusComplete);
    }
    void SetStatus(DWORD status) { status_ = status; }
    void SetStatusOk() { status_ = 0x9000; }
    DWORD GetStatus() const { return status_; }
    BOOL IsStatusOk() const { return status_ == 0x9000 || status_ == kStatusNone; }
    // The last two answer bytes, high byte first; 0xFFFF for an answer shorter than 2 bytes.
    WORD GetAnswerStatus() const;
    // Response length := buffer size, so that the reader may use the whole buffer.
    void RestoreResponseLength() { *lenr_ = bufferSize_; }

    // Parses the data objects from command byte 5 on, over P3 bytes but never past the command.
    // 1 when they end exactly there; an object that reaches past them is not kept.
    BOOL ParseDataObjects();
    const CCtTLV* FirstDataObject();
    const CCtTLV* NextDataObject();
    const CCtTLV* FindDataObject(BYTE tag) const;
    int DataObjectCount() const { return objectCount_; }

    // Ends a locally answered request: no status keeps the answer as it stands (the bytes the
    // handler appended, nothing of the buffer beyond them); a status word is appended, or overwrites
    // the last two buffer bytes when it does not fit; then DAD and SAD are swapped.
    void FinishAnswer();

    void SetReader(CCtApiBase* reader) { reader_ = reader; }
    CCtApiBase* GetReader() const { return reader_; }

    // The log lines; PIN data of the command is masked.
    void LogRequest(CDebugOutput* channel) const;
    void LogAnswer(CDebugOutput* channel, DWORD elapsedMs) const;
    std::string GetCommandHex() const;
    std::string GetAnswerHex() const;

private:
    void SetCommandByte(DWORD index, BYTE value) {
        if (index < lenc_) command_[index] = value;
    }

    CCtApiBase* reader_ = nullptr;
    WORD ctn_ = 0;
    BYTE* dad_;
    BYTE* sad_;
    WORD lenc_;
    BYTE* command_;
    WORD* lenr_;
    BYTE* response_;
    signed char* result_;
    std::array<CCtTLV, kMaxDataObjects> objects_{};
    int objectCount_ = 0;
    int nextObject_ = 0;
    DWORD status_ = kStatusNone;
    WORD bufferSize_ = 0;
    // For the library's own requests.
    std::vector<BYTE> ownCommand_;
    BYTE ownDad_ = 0, ownSad_ = 2;
    WORD ownLenr_ = 0;
    signed char ownResult_ = 0;
};
