#include "quillet/pcsc/kt_pcsc_transport.h"

#include <cstdio>
#include <cstring>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/scard_error.h"
#include "platform/base/session_facts.h"
#include "platform/base/user_identity.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/os_version.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/pcsc/info_keeper_start.h"
#include "sigtools/infokeeper/zka_info_block_name.h"

namespace {

// The service's CT-API pass-through on a direct connection.
constexpr DWORD CM_IOCTL_EXEC_CTAPI = 0x313074;
constexpr int kConnectTries = 100;
constexpr DWORD kConnectPauseMs = 10;
constexpr int kKeeperTries = 100;
constexpr DWORD kKeeperPauseMs = 100;
constexpr DWORD kControlAnswerRoom = 303;
constexpr DWORD kSmartcardPower = 0x310004;
constexpr DWORD kSmartcardSetProtocol = 0x310030;
constexpr DWORD kAttrDeviceInUse = 0x7FFF0002;
constexpr DWORD kAttrSkipNextPowerDown = 0x7BA00;
constexpr DWORD kAttrGetActivationId = 0x7BA01;
constexpr DWORD kAttrSetAuthCode = 0x7BA02;
constexpr DWORD kAttrVerifyAuthCode = 0x7BA03;
// The card states SCardStatusA reports.
constexpr DWORD kStatePresent = 2;
constexpr DWORD kStateSwallowed = 3;
constexpr DWORD kStateNegotiable = 5;

[[noreturn]] void Fail(std::uint8_t errorByte) { throw C_ZkaSigException(1, ByteString(1, static_cast<char>(errorByte))); }

std::string ErrorText(LONG rc) {
    char text[64];
    std::snprintf(text, sizeof text, "%ld - %08lX", static_cast<long>(rc), static_cast<unsigned long>(rc));
    return text;
}

std::string NamespacePrefix() {
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExA(&info);
    return ZkaInfoNamespacePrefix(info.dwMajorVersion, platform::IsRemoteSession());
}

ByteString Word(std::uint32_t value) {
    ByteString bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A block of the user's name that another user made first is not the user's: its contents would be
// that user's to read and write. Logged, and the open fails as when no keeper could start.
void RefuseForeignBlock(HANDLE& block, const std::string& name) {
    std::uint32_t creator = 0;
    if (!platform::MadeByAnotherUser(block, creator)) return;
    CloseHandle(block);
    block = nullptr;
    ApiLog("C_ZKASIG: Block of another user refused", name + " (uid " + std::to_string(creator) + ")");
    Fail(0xFF);
}

}  // namespace

C_KTPCSCTransport::C_KTPCSCTransport(std::string readerName) : m_readerName(std::move(readerName)) {}

C_KTPCSCTransport::~C_KTPCSCTransport() {
    try {
        if (m_card != 0) Close();
    } catch (...) {
    }
    if (m_view != nullptr) UnmapViewOfFile(m_view);
    if (m_mapping != nullptr) CloseHandle(m_mapping);
    if (m_context != 0) SCardReleaseContext(m_context);
}

void C_KTPCSCTransport::SetAttribute(DWORD attribute, const ByteString& value) {
    // The service's attributes report nothing the session could act on.
    SCardSetAttrib(m_card, attribute, reinterpret_cast<const BYTE*>(value.data()), static_cast<DWORD>(value.size()));
}

bool C_KTPCSCTransport::ReadActivationId(std::uint32_t& id) {
    BYTE value[4];
    DWORD length = sizeof value;
    if (SCardGetAttrib(m_card, kAttrGetActivationId, value, &length) != SCARD_S_SUCCESS || length != 4) return false;
    id = static_cast<std::uint32_t>(value[0]) | static_cast<std::uint32_t>(value[1]) << 8 |
         static_cast<std::uint32_t>(value[2]) << 16 | static_cast<std::uint32_t>(value[3]) << 24;
    return true;
}

void C_KTPCSCTransport::OpenInfoBlock(const std::string& prefix) {
    ApiLog("C_ZKASIG: hShare==0", "");
    const std::string name = ZkaInfoBlockName(prefix, m_readerName, platform::CurrentUserId());
    m_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    bool started = false;
    if (m_mapping == nullptr) {
        // Only a block nobody made yet is the keeper's to make; one this user may not open is refused.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            ApiLog("C_ZKASIG: OpenFileMapping == 0", ErrorText(static_cast<LONG>(GetLastError())));
            Fail(0xFF);
        }
        ApiLog("C_ZKASIG: OpenFileMapping <> 0", "");
        ApiLog("C_ZKASIG: CreateProcess - Start", "");
        if (StartInfoKeeper(m_readerName)) {
            started = true;
            for (int i = 0; i < kKeeperTries && m_mapping == nullptr; ++i) {
                Sleep(kKeeperPauseMs);
                m_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
            }
        }
        if (m_mapping == nullptr) {
            ApiLog("C_ZKASIG: OpenFileMapping == 0", "");
            Fail(0xFF);
        }
    }
    RefuseForeignBlock(m_mapping, name);
    m_view = static_cast<std::uint8_t*>(MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, C_ZkaInfoBlock::kUsedSize));
    if (m_view == nullptr) {
        CloseHandle(m_mapping);
        m_mapping = nullptr;
        Fail(0xFF);
    }
    m_block = C_ZkaInfoBlock(m_view);
    // The block is cleared only by the process that started its keeper.
    if (started) m_block.Clear();
}

void C_KTPCSCTransport::ReadProtectionCode(const std::string& prefix) {
    if (!m_protectionCode.empty()) return;
    const std::string name = ZkaCodeBlockName(prefix, platform::CurrentUserId());
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (mapping == nullptr) return;
    RefuseForeignBlock(mapping, name);
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kZkaCodeBlockSize)) {
        ByteString code(static_cast<const char*>(view), kZkaCodeBlockSize);
        UnmapViewOfFile(view);
        // A code still all zero is not made yet: none then.
        if (code.find_first_not_of('\0') != ByteString::npos) m_protectionCode = std::move(code);
    }
    CloseHandle(mapping);
}

void C_KTPCSCTransport::Open() {
    ApiLog("C_ZKASIG Open hCard:", std::to_string(m_card));
    const std::string prefix = NamespacePrefix();
    ApiLog("C_ZKASIG Namespace:", prefix);
    if (m_context == 0) {
        const LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
        if (rc != SCARD_S_SUCCESS) {
            m_context = 0;
            ApiLog("C_ZKASIG: Can'testablish context", ErrorText(rc));
            Fail(0xFF);
        }
    }
    if (m_card != 0) {
        ApiLog("C_ZKASIG: hCard <> 0", "");
        Fail(0xFF);
    }
    LONG rc = SCARD_S_SUCCESS;
    for (int i = 0; i < kConnectTries; ++i) {
        DWORD protocol = 0;
        rc = SCardConnectA(m_context, m_readerName.c_str(), SCARD_SHARE_DIRECT, SCARD_PROTOCOL_UNDEFINED, &m_card,
                           &protocol);
        if (rc == SCARD_S_SUCCESS) break;
        m_card = 0;
        ApiLog("C_ZKASIG: Can't connect card", ErrorText(rc));
        Sleep(kConnectPauseMs);
    }
    if (m_card == 0) {
        if (rc == SCARD_E_SHARING_VIOLATION) {
            ApiLog("C_ZKASIG: Sharing violation", "");
            Fail(0x02);
        }
        Fail(0xFF);
    }
    try {
        // A code of the user's name found before its keeper runs is checked first: the keeper would
        // refuse another user's and the wait for it would be in vain.
        ReadProtectionCode(prefix);
        if (m_mapping == nullptr) OpenInfoBlock(prefix);
        ReadProtectionCode(prefix);
    } catch (...) {
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
        throw;
    }
    ApiLog("C_ZKASIG: S1 OK", "");
    SetAttribute(kAttrDeviceInUse, Word(1));
    if (m_block.CacheValid()) {
        if (m_protectionCode.empty())
            m_block.SetCacheValid(false);
        else
            SetAttribute(kAttrVerifyAuthCode, m_protectionCode);
    }
    DWORD state = 0;
    DWORD protocol = 0;
    DWORD nameLength = 0;
    BYTE atr[36];
    DWORD atrLength = sizeof atr;
    if (SCardStatusA(m_card, nullptr, &nameLength, &state, &protocol, atr, &atrLength) == SCARD_S_SUCCESS) {
        BYTE answer[64];
        DWORD returned = 0;
        const ByteString coldReset = Word(1);
        const ByteString t1 = Word(2);
        // The service reports a card that is in but not powered as present (2) where Windows says
        // swallowed (3): both are powered here.
        const bool unpowered = state == kStateSwallowed || state == kStatePresent;
        if (unpowered)
            SCardControl(m_card, kSmartcardPower, coldReset.data(), 4, answer, sizeof answer, &returned);
        if (unpowered || state == kStateNegotiable)
            SCardControl(m_card, kSmartcardSetProtocol, t1.data(), 4, answer, sizeof answer, &returned);
    }
    // Another session may have reset, powered down or exchanged the card meanwhile.
    std::uint32_t id = 0;
    if (!ReadActivationId(id) || id != m_block.ActivationId()) m_block.SetCacheValid(false);
}

void C_KTPCSCTransport::Close() {
    if (m_card == 0) return;
    if (m_block.CacheValid() && !m_protectionCode.empty()) {
        // The card stays powered with its verified state, for the next session that shows the code.
        SetAttribute(kAttrSetAuthCode, m_protectionCode);
        SetAttribute(kAttrSkipNextPowerDown, {});
    }
    SetAttribute(kAttrDeviceInUse, Word(0));
    SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    m_card = 0;
    ApiLog("C_ZKASIG Close hCard:", "0");
}

signed char C_KTPCSCTransport::SendCtCommand(std::uint8_t destination, const ByteString& command,
                                              std::size_t& answerLength, std::uint16_t& statusWord) {
    answerLength = 0;
    if (m_card == 0) Fail(0x01);
    ByteString input;
    input.push_back(static_cast<char>(destination));
    input.push_back(2);
    input += command;
    BYTE output[kControlAnswerRoom];
    DWORD returned = 0;
    const LONG rc = SCardControl(m_card, CM_IOCTL_EXEC_CTAPI, input.data(), static_cast<DWORD>(input.size()), output,
                                 sizeof output, &returned);
    if (rc != SCARD_S_SUCCESS) {
        ApiLog("C_ZKASIG: SCardControl failed", ErrorText(rc));
        // The connection is dropped and made again; this command has failed whatever that gives. The
        // old connection is let go first: it would keep the reader from the new one.
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
        m_block.SetCacheValid(false);
        Open();
        return -128;
    }
    if (returned > sizeof output) return -128;
    ByteString answer;
    if (!ParseCtApiAnswer(output, returned, answer, statusWord)) return -128;
    answerLength = answer.size();
    // A one-byte answer takes the buffer's first byte only; an empty one leaves it.
    if (answer.size() >= 2)
        m_answerBuffer = std::move(answer);
    else if (answer.size() == 1)
        m_answerBuffer.replace(0, m_answerBuffer.empty() ? 0 : 1, answer);
    return 0;
}

bool ParseCtApiAnswer(const std::uint8_t* output, std::size_t length, ByteString& answer, std::uint16_t& statusWord) {
    if (length < 3 || output[0] != 0) return false;
    const std::size_t n = length - 3;
    answer.assign(reinterpret_cast<const char*>(output + 3), n);
    if (n >= 2) {
        statusWord = static_cast<std::uint16_t>(output[length - 2] << 8 | output[length - 1]);
        return true;
    }
    return output[2] == 3;
}


