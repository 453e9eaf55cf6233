// The reader's vendor control codes: the PC/SC part-10 feature list and features (secure PIN entry,
// PIN and display properties, terminal commands, keys, display), the CT-API pass-through, the system
// information and the reader escape of the TRX platform. Not the standard smart-card requests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "cardsvc/control/pin_command_builder.h"
#include "common/data/mem_block.h"
#include "platform/base/win_types.h"

struct CPcScReaderContext;

class CPcScVendorIoCtrl {
public:
    static constexpr DWORD kEcho = 0x313070;
    static constexpr DWORD kExecCtapi = 0x313074;
    static constexpr DWORD kSetPvMvDlg = 0x313078;
    static constexpr DWORD kReaderOptions = 0x31307C;
    static constexpr DWORD kSysInfo = 0x313080;
    static constexpr DWORD kCompatIo = 0x31314C;
    static constexpr DWORD kGetFeatureRequest = 0x313520;
    static constexpr DWORD kVerifyPinStart = 0x3136B4;
    static constexpr DWORD kVerifyPinFinish = 0x3136B8;
    static constexpr DWORD kModifyPinStart = 0x3136BC;
    static constexpr DWORD kModifyPinFinish = 0x3136C0;
    static constexpr DWORD kGetKeyPressed = 0x3136C4;
    static constexpr DWORD kVerifyPinDirect = 0x3136C8;
    static constexpr DWORD kModifyPinDirect = 0x3136CC;
    static constexpr DWORD kMctReaderDirect = 0x3136D0;
    static constexpr DWORD kMctUniversal = 0x3136D4;
    static constexpr DWORD kIfdPinProperties = 0x3136D8;
    static constexpr DWORD kWriteDisplay = 0x3136EC;
    static constexpr DWORD kGetKey = 0x3136F0;
    static constexpr DWORD kIfdDisplayProperties = 0x3136F4;
    // Announced in the feature list and passed to the reader.
    static constexpr DWORD kFeature20 = 0x313730;
    // States of a started PIN operation.
    static constexpr DWORD kPinIdle = 0xF0000001;
    static constexpr DWORD kPinRunning = 0xF0000002;

    explicit CPcScVendorIoCtrl(CPcScReaderContext* context);
    // Waits for a started PIN operation to end.
    ~CPcScVendorIoCtrl();
    CPcScVendorIoCtrl(const CPcScVendorIoCtrl&) = delete;
    CPcScVendorIoCtrl& operator=(const CPcScVendorIoCtrl&) = delete;

    // request: the control code (4 bytes, low byte first) and the input; answer: the status and the output.
    void DeviceRequestVendorIoCtrl(const CMemBlock& request, CMemBlock& answer);
    // The reader escape: the code and input to a TRX-platform reader; its status.
    DWORD ReaderEscape(DWORD code, const CMemBlock& input, CMemBlock& output);
    // The CT-API pass-through: input destination, source, command; output result, destination,
    // source, answer.
    DWORD ExecCtapi(const CMemBlock& input, CMemBlock& output);
    // Waits for the started PIN operations' workers; called before the reader's CT-API goes.
    void JoinPinWorkers();
    // After an exchange on either road (pass-through or transmit): a secoder command (class 20,
    // instruction 70 to 74) the terminal itself (source 1) refused with 6D 00 or 67 00 has no secoder
    // module to go to; the prompt manager is told (word 0xF0200000 with model class, reader id, answer).
    void NoticeMissingSecoder(const CMemBlock& command, BYTE source, const CMemBlock& answer);

private:
    // A PIN operation started by a START feature and finished by its FINISH feature.
    struct PinOperation {
        CMemBlock command{300};
        CMemBlock answer{300};
        std::atomic<DWORD> state{kPinIdle};
        std::thread worker;
    };

    void Log(const std::string& text) const;
    // The reader's CT lock for one exchange; FALSE (logged) when it cannot be had in time, or while a
    // CT-API client holds the reader, whose reader is then busy for the smart-card subsystem.
    BOOL LockForExchange();
    DWORD Dispatch(DWORD code, const CMemBlock& input, CMemBlock& output);
    DWORD Echo(const CMemBlock& input, CMemBlock& output);
    DWORD SetPvMvDlg(const CMemBlock& input);
    DWORD SysInfo(const CMemBlock& input, CMemBlock& output);
    DWORD ReaderDirect(const CMemBlock& input, CMemBlock& output, bool compat);
    DWORD MctUniversal(const CMemBlock& input, CMemBlock& output);
    DWORD GetFeatureRequest(CMemBlock& output);
    DWORD PinDirect(bool verify, const CMemBlock& input, CMemBlock& output);
    DWORD PinStart(bool verify, const CMemBlock& input);
    DWORD PinFinish(bool verify, const CMemBlock& input, CMemBlock& output);
    DWORD GetKeyPressed(CMemBlock& output);
    DWORD GetKey(const CMemBlock& input, CMemBlock& output);
    DWORD WriteDisplay(const CMemBlock& input);
    DWORD IfdPinProperties(CMemBlock& output);
    DWORD IfdDisplayProperties(CMemBlock& output);
    // The structure check of a verification (or modification) structure; 0 when it is sound.
    DWORD CheckStructure(bool verify, const CMemBlock& input);
    // The command of a PIN structure; 0, STATUS_NOT_SUPPORTED or STATUS_INVALID_PARAMETER.
    DWORD BuildPinCommand(bool verify, bool internal, const CMemBlock& input, CMemBlock& command);
    // One exchange with the terminal's display or keypad (destination 0, source 2) under the CT lock.
    BOOL DisplayExchange(const CMemBlock& command, CMemBlock& answer, DWORD& status);
    // After a PIN entry (the pass-through's output): cancel or error as the last key when the
    // terminal ended it or the CT-API failed.
    void RememberEndKey(const CMemBlock& result);
    // The forwarding value of a model-class-6 reader (0 elsewhere).
    DWORD ForwardingValue();

    CPcScReaderContext* m_pContext;
    // Commands for secure PIN entry carry the length and message tags.
    BOOL m_bPinLengthTagSupported = TRUE;
    // No dialog tag is due on a started PIN command: set at first, cleared when an application asks
    // for the tag again (CM_IOCTL_SET_PV_MV_DLG with 0), set once a started command carried it.
    bool m_bPinDialogSettingSent = true;
    PinOperation m_verify;
    PinOperation m_modify;
    // START against START: only one PIN operation at a time.
    std::mutex m_pinLock;
};
