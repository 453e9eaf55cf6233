// The prompt pipe's writing end: creation with its access list, the wait for the prompt, and
// bounded non-blocking writes.
#include "cardsvc/prompt/prompt_pipe.h"

#include <sys/random.h>

#include <cstdio>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/security.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"

namespace {

// Creates a one-instance outbound pipe for a single console user and sends it 32-bit words with
// optional trailing bytes. Create must succeed first; WaitForReader then polls Connect until the
// prompt has opened the pipe and greets it through Send, which SendStop also uses before closing.
// They share m_hPipe, where null means there is no pipe. Because the pipe is opened with
// PIPE_NOWAIT, no call waits inside the system, and the waiting is done by short sleeps against
// the steady clock.
constexpr DWORD kPipeAccess = 0x001F01FF;

std::string RandomSuffix() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on until all 16 are in;
    // they become 32 hex digits.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    std::string text;
    char pair[3];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

}  // namespace

BOOL CPromptPipe::Create(std::uint32_t consoleUserId, const std::string& prefix) {
    // An earlier pipe goes first, so a failed Create leaves the object without a pipe, not with
    // the old one.
    Close();
    // Builds the SID S-1-22-1-uid, for example S-1-22-1-1000 for user id 1000.
    static constexpr SID_IDENTIFIER_AUTHORITY kUnixAuthority = {{0, 0, 0, 0, 0, 22}};
    PSID user = nullptr;
    if (!AllocateAndInitializeSid(&kUnixAuthority, 2, 1, consoleUserId, 0, 0, 0, 0, 0, 0, &user)) return FALSE;
    // ACL header, then the access entry up to its SID, then the SID: with two sub-authorities that
    // is 8 + 8 + 16 = 32 bytes, held as 8 DWORDs to keep the ACL aligned.
    const DWORD aclSize = 8 + 8 + GetLengthSid(user);
    std::vector<DWORD> aclBuffer((aclSize + 3) / 4);
    auto* acl = reinterpret_cast<ACL*>(aclBuffer.data());
    SECURITY_DESCRIPTOR descriptor{};
    const std::string name = platform::UserPipeName(platform::CurrentUserId(), prefix + RandomSuffix());
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (InitializeAcl(acl, aclSize, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, kPipeAccess, user) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
        // FIRST_PIPE_INSTANCE makes creation fail if the name already exists, instead of joining
        // another process's pipe.
        handle = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1, kBufferSize,
                                  kBufferSize, 10, &attributes);
    }
    FreeSid(user);
    if (handle == INVALID_HANDLE_VALUE) return FALSE;
    m_hPipe = handle;
    m_name = name;
    return TRUE;
}

CPromptPipe::Connection CPromptPipe::Connect() {
    if (m_hPipe == nullptr) return Connection::Gone;
    if (ConnectNamedPipe(m_hPipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) return Connection::Connected;
    return GetLastError() == ERROR_PIPE_LISTENING ? Connection::Waiting : Connection::Gone;
}

DWORD CPromptPipe::ClientProcessId() const {
    ULONG pid = 0;
    if (m_hPipe == nullptr || !GetNamedPipeClientProcessId(m_hPipe, &pid)) return 0;
    return pid;
}

BOOL CPromptPipe::WaitForReader(std::uint32_t timeoutMs) {
    if (m_hPipe == nullptr) return FALSE;
    platform::Clock& clock = platform::GetClock();
    const std::uint64_t end = clock.SteadyMs() + timeoutMs;
    for (;;) {
        const Connection state = Connect();
        // The state is looked at before the deadline, so even a timeout of 0 greets a reader who
        // is already there.
        if (state == Connection::Connected) return Send(kHelloWord);
        if (state == Connection::Gone || clock.SteadyMs() >= end) return FALSE;
        clock.SleepMs(2);
    }
}

BOOL CPromptPipe::Send(DWORD word, const std::vector<BYTE>& extra) {
    return Send(word, extra.data(), extra.size());
}

BOOL CPromptPipe::Send(DWORD word, const BYTE* extra, std::size_t size) {
    if (m_hPipe == nullptr) return FALSE;
    const size_t count = size > 0x7FFF ? 0x7FFF : size;
    // The low 16 bits become a flag and the byte count, which is why the count is capped at 15
    // bits: 0xF0010000 with 5 bytes becomes 0xF0018005, sent as 05 80 01 F0. Without extra bytes
    // the word goes out unchanged.
    if (count > 0) word = (word & ~0xFFFFu) | 0x8000u | static_cast<DWORD>(count);
    std::vector<BYTE> bytes = {static_cast<BYTE>(word), static_cast<BYTE>(word >> 8), static_cast<BYTE>(word >> 16),
                               static_cast<BYTE>(word >> 24)};
    if (count > 0) bytes.insert(bytes.end(), extra, extra + count);
    platform::Clock& clock = platform::GetClock();
    // One deadline covers the whole message, not each write. A full pipe shows up as a short or
    // zero-byte write, so FALSE can also come after part of the message has gone out.
    const std::uint64_t end = clock.SteadyMs() + kWriteBoundMs;
    size_t sent = 0;
    while (sent < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(m_hPipe, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &written, nullptr))
            return FALSE;
        sent += written;
        if (sent < bytes.size()) {
            if (clock.SteadyMs() >= end) return FALSE;
            clock.SleepMs(1);
        }
    }
    return TRUE;
}

BOOL CPromptPipe::SendStop(DWORD word, const std::vector<BYTE>& extra) {
    const BOOL sent = Send(word, extra);
    // Closes even when the send failed, so the object needs a new Create before it can send again.
    Close();
    return sent;
}

void CPromptPipe::Close() {
    if (m_hPipe == nullptr) return;
    CloseHandle(m_hPipe);
    m_hPipe = nullptr;
}
