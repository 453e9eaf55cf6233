/*
 * Carries key events from the process that holds a reader to a reading process of the same user.
 * The pipe is a plain byte stream: a four-byte word, lowest byte first, then as many extra bytes
 * as its low 15 bits say when bit 15 is set. MapCcidKeyCode makes such words from key codes, the
 * writing end sends them and the reading end splits the stream again. Both ends form the pipe name
 * from the port and the user id, so they must agree on the port.
 */
#include "rdrlink32/reader/key_pipe.h"

#include <cstdio>

#include "platform/base/error.h"
#include "platform/base/security.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/terminal/rdr_log.h"

namespace {

constexpr DWORD kPipeBufferSize = 10000;
constexpr DWORD kPipeTimeoutMs = 10;
constexpr DWORD kPipeAccess = 0x001F01FF;

struct CodeWord {
    BYTE code;
    DWORD word;
};
constexpr CodeWord kCcidKeys[] = {
    {0, 0x10100000},   {1, 0x10100001},   {2, 0x10100002},   {4, 0x10100003},   {8, 0x10100004},
    {16, 0x10100005},  {32, 0x10100006},  {128, 0x10200000}, {129, 0x10200001}, {130, 0x10200002},
    {131, 0x10200003}, {132, 0x10200004}, {133, 0x10200005}, {134, 0x10200006}, {135, 0x10200007},
    {136, 0x10200008}, {137, 0x10200009}, {138, 0x80100000}, {139, 0x80110000}, {141, 0x80130000},
    {160, 0xF0100000}, {161, 0xF0110000},
};

// A key prompt's extra bytes carry the verification command's data objects: never logged.
bool IsPromptStart(DWORD word) {
    // The low half can already hold the extra-byte flag and count, so it is cut off before
    // comparing: 0x20018025 still counts as the prompt start 0x20010000.
    const DWORD classAndFunction = word & 0xFFFF0000;
    return classAndFunction == eKeyAppPv2Start || classAndFunction == eKeyAppPv3Start ||
           classAndFunction == eKeyAppMv2Start || classAndFunction == eKeyAppMv3Start;
}

}  // namespace

std::string KeyWordLogText(DWORD word) {
    // A digit entered on the reader is PIN data: its word is logged without the digit.
    if (word >= kKeyDigitFirst && word <= kKeyDigitFirst + 9) return Hex8(word).substr(0, 6) + "**";
    return Hex8(word);
}

std::string KeyCodeLogText(BYTE code) {
    if (code >= kCcidDigitCodeFirst && code <= kCcidDigitCodeFirst + 9) return "********";
    return Hex8(code);
}

DWORD MapCcidKeyCode(BYTE code, DWORD pinTimeout, CDebugOutput* channel) {
    // A code that is not in the table, such as 3, keeps this value.
    DWORD word = eKeyUnknown;
    // Code 140 has no fixed word because the timeout fills its low half: 30 gives 0x80120000 +
    // 0x1E = 0x8012001E. The mask keeps a larger timeout from changing the class and function
    // above it.
    if (code == 140) {
        word = eKeyStackPinStart + (pinTimeout & 0xFFFF);
    } else {
        for (const CodeWord& entry : kCcidKeys) {
            if (entry.code == code) word = entry.word;
        }
    }
    LogLine(channel, "CCID KEY MAP <" + KeyCodeLogText(code) + "> -> <" + KeyWordLogText(word) + ">");
    return word;
}

std::string KeyPressedPipeName(WORD port, std::uint32_t userId) {
    return platform::UserPipeName(userId, "vrnx_key_pressed_" + std::to_string(port));
}

BOOL CKeyPressedPipe::Create(WORD port) {
    // The old instance goes first, so if a later step fails the object is closed, while GetName
    // already returns the new port's name.
    Close();
    // An access list of the creator alone: no other user may open the pipe, not even to read.
    PSID owner = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_CREATOR_SID_AUTHORITY, 1, SECURITY_CREATOR_OWNER_RID, 0, 0, 0, 0,
                                  0, 0, 0, &owner))
        return FALSE;
    // Eight bytes for the list's header and eight for the entry's header and mask, then the SID. A
    // 12-byte SID makes 28 bytes, which is seven DWORDs; adding 3 before the division rounds up.
    // The DWORD vector gives the list its alignment.
    const DWORD aclSize = 8 + 8 + GetLengthSid(owner);
    std::vector<DWORD> aclBuffer((aclSize + 3) / 4);
    auto* acl = reinterpret_cast<ACL*>(aclBuffer.data());
    SECURITY_DESCRIPTOR descriptor{};
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string name = KeyPressedPipeName(port, platform::CurrentUserId());
    {
        std::lock_guard guard(mutex_);
        name_ = name;
    }
    if (InitializeAcl(acl, aclSize, ACL_REVISION) &&
        AddAccessAllowedAce(acl, ACL_REVISION, kPipeAccess, owner) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
        // PIPE_NOWAIT keeps a write from blocking when nobody reads, which matters because Send
        // writes while holding mutex_.
        handle = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, PIPE_UNLIMITED_INSTANCES,
                                  kPipeBufferSize, kPipeBufferSize, kPipeTimeoutMs, &attributes);
    }
    // The access entry holds its own copy of the SID, so this one is released on success and
    // failure alike.
    FreeSid(owner);
    if (handle == INVALID_HANDLE_VALUE) return FALSE;
    std::lock_guard guard(mutex_);
    handle_ = handle;
    return TRUE;
}

void CKeyPressedPipe::Close() {
    std::lock_guard guard(mutex_);
    if (handle_ == nullptr) return;
    DisconnectNamedPipe(handle_);
    CloseHandle(handle_);
    handle_ = nullptr;
}

void CKeyPressedPipe::Send(DWORD word, const std::vector<BYTE>& extra, CDebugOutput* channel) {
    // The lock covers both writes. Otherwise another thread's word could land between a word and
    // its extra bytes, and the reading end would lose its place in the stream.
    std::lock_guard guard(mutex_);
    if (handle_ == nullptr) return;
    const DWORD count = static_cast<DWORD>(extra.size() > kKeyMaxExtra ? kKeyMaxExtra : extra.size());
    // With 37 extra bytes 0x20010000 becomes 0x20018000 and then 0x20018025. The count bits are
    // cleared first so that data already in them does not add to the count.
    if (count > 0) word = ((word | kKeyExtraFlag) & ~kKeyMaxExtra) + count;
    const BYTE bytes[4] = {static_cast<BYTE>(word), static_cast<BYTE>(word >> 8),
                           static_cast<BYTE>(word >> 16), static_cast<BYTE>(word >> 24)};
    DWORD written = 0;
    if (!WriteFile(handle_, bytes, 4, &written, nullptr) || written != 4) {
        const bool digit = word >= kKeyDigitFirst && word <= kKeyDigitFirst + 9;
        LogLine(channel, "#Fehler beim Schreiben des KeyEvents <" + (digit ? KeyWordLogText(word) : std::to_string(word)) +
                             "> in die NamedPipe (ERR: " + std::to_string(GetLastError()) + " )");
        return;
    }
    LogLine(channel, "Key <" + KeyWordLogText(word) + "> -> NamedPipe");
    if (count == 0) return;
    const std::string shown = IsPromptStart(word) ? "**" : HexBytes(extra.data(), count);
    if (WriteFile(handle_, extra.data(), count, &written, nullptr) && written == count) {
        LogLine(channel,
                "Key Extra Data <" + shown + "> ( " + std::to_string(count) + " Bytes ) -> NamedPipe");
    } else {
        LogLine(channel, "#Fehler beim Schreiben Key Extra Data <" + shown +
                             "> in die NamedPipe (ERR: " + std::to_string(GetLastError()) + " )");
    }
}

DWORD CKeyPipeReader::Open(WORD port) {
    Close();
    const std::uint32_t self = platform::CurrentUserId();
    std::string name = KeyPressedPipeName(port, self);
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    std::uint32_t writer = 0;
    // The name alone does not tell who created the pipe, so the server's user id is compared with
    // our own. A server whose id cannot be found is refused as well.
    if (!platform::GetNamedPipeServerUserId(handle, writer) || writer != self) {
        CloseHandle(handle);
        return ERROR_ACCESS_DENIED;
    }
    handle_ = handle;
    return ERROR_SUCCESS;
}

void CKeyPipeReader::Close() {
    if (handle_ == nullptr) return;
    CloseHandle(handle_);
    handle_ = nullptr;
}

bool CKeyPipeReader::ReadExactly(BYTE* bytes, DWORD count) {
    DWORD done = 0;
    while (done < count) {
        DWORD got = 0;
        // A read may deliver less than asked for, so the next one continues behind the bytes
        // already there. Bytes taken before a failure are not put back.
        if (!ReadFile(handle_, bytes + done, count - done, &got, nullptr) || got == 0) return false;
        done += got;
    }
    return true;
}

bool CKeyPipeReader::ReadEvent(DWORD& word, std::vector<BYTE>& extra) {
    if (handle_ == nullptr) return false;
    DWORD available = 0;
    // Peeking takes nothing out of the pipe, so a poll that finds fewer than four bytes returns at
    // once and leaves a partial word for the next call.
    if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr) || available < 4) return false;
    BYTE bytes[4];
    if (!ReadExactly(bytes, 4)) return false;
    // The highest byte is cast before its shift because a BYTE is promoted to signed int, where a
    // value such as 0xF0 would run into the sign bit.
    word = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
    // Callers may reuse one vector, so the bytes of the previous event must go even when this word
    // brings none.
    extra.clear();
    if (word & kKeyExtraFlag) {
        extra.resize(word & kKeyMaxExtra);
        if (!ReadExactly(extra.data(), static_cast<DWORD>(extra.size()))) return false;
    }
    return true;
}
