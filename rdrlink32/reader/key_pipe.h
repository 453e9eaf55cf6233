// Key events of a reader with a keypad: the 32-bit KeyEvent words (class, function, data; bit 15 of
// the data announces extra bytes and bits 14-0 count them), the key codes of the CCID readers, and
// the key-pressed pipe that the process holding the reader writes them into. The pipe lives in the
// writing user's own pipe folder and admits that user only; its reader checks that the writer is
// that same user. Relaying the words to the prompt is the PC/SC service's business.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

class CDebugOutput;

inline constexpr DWORD eKeyNum = 0x10100000;
inline constexpr DWORD eKeyCancel = 0x10100001;
inline constexpr DWORD eKeyOK = 0x10100002;
inline constexpr DWORD eKeyClear = 0x10100003;
inline constexpr DWORD eKeyAppPv2Start = 0x20010000;
inline constexpr DWORD eKeyAppPv2Stop = 0x20020000;
inline constexpr DWORD eKeyAppPv3Start = 0x20030000;
inline constexpr DWORD eKeyAppPv3Stop = 0x20040000;
inline constexpr DWORD eKeyAppMv2Start = 0x30010000;
inline constexpr DWORD eKeyAppMv2Stop = 0x30020000;
inline constexpr DWORD eKeyAppMv3Start = 0x30030000;
inline constexpr DWORD eKeyStackPinCountStart = 0x80100000;
inline constexpr DWORD eKeyStackPinCountStop = 0x80110000;
inline constexpr DWORD eKeyStackPinStart = 0x80120000;
inline constexpr DWORD eKeyStackPinStop = 0x80130000;
inline constexpr DWORD eKeyPinEntryStart = 0xF0100000;
inline constexpr DWORD eKeyPinEntryStop = 0xF0110000;
inline constexpr DWORD eKeyFirmwareNotice = 0xFE100000;
inline constexpr DWORD eKeyUnknown = 0xFFFF0000;
// The words of the digits 0 to 9 entered on the reader, and the CCID codes that give them.
inline constexpr DWORD kKeyDigitFirst = 0x10200000;
inline constexpr BYTE kCcidDigitCodeFirst = 128;
inline constexpr DWORD kKeyExtraFlag = 0x8000;
inline constexpr DWORD kKeyMaxExtra = 0x7FFF;

// A key word or CCID key code for a log line: the digits entered on the reader are masked.
std::string KeyWordLogText(DWORD word);
std::string KeyCodeLogText(BYTE code);
// The word of a CCID reader's key code; the PIN timeout fills the data of the PIN-entry start.
DWORD MapCcidKeyCode(BYTE code, DWORD pinTimeout, CDebugOutput* channel);

// "\\.\pipe\user\<uid>\vrnx_key_pressed_<port>".
std::string KeyPressedPipeName(WORD port, std::uint32_t userId);

// The writing end, one per opening of a reader.
class CKeyPressedPipe {
public:
    CKeyPressedPipe() = default;
    ~CKeyPressedPipe() { Close(); }
    CKeyPressedPipe(const CKeyPressedPipe&) = delete;
    CKeyPressedPipe& operator=(const CKeyPressedPipe&) = delete;

    // A new non-blocking byte pipe instance for the port, open to this process's user only.
    BOOL Create(WORD port);
    void Close();
    BOOL IsOpen() const { return handle_ != nullptr; }
    const std::string& GetName() const { return name_; }
    // Writes the word (with the extra-byte count) and the extra bytes as one unit; a failure is
    // logged and the event lost. Extra bytes beyond 32767 are cut. The bytes of PIN prompts
    // (start words of classes 0x20 and 0x30) are not logged.
    void Send(DWORD word, const std::vector<BYTE>& extra, CDebugOutput* channel);

private:
    std::mutex mutex_;
    HANDLE handle_ = nullptr;
    std::string name_;
};

// The reading end: opens a reader's key pipe and refuses a pipe whose server is not this user.
class CKeyPipeReader {
public:
    CKeyPipeReader() = default;
    ~CKeyPipeReader() { Close(); }
    CKeyPipeReader(const CKeyPipeReader&) = delete;
    CKeyPipeReader& operator=(const CKeyPipeReader&) = delete;

    // 0 on success, else the system error (ERROR_ACCESS_DENIED for a writer of another user).
    DWORD Open(WORD port);
    void Close();
    // The next word and its extra bytes when one has come; false when none is there (yet).
    bool ReadEvent(DWORD& word, std::vector<BYTE>& extra);

private:
    bool ReadExactly(BYTE* bytes, DWORD count);

    HANDLE handle_ = nullptr;
};
