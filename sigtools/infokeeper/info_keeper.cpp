#include "sigtools/infokeeper/info_keeper.h"

#include <cstdio>
#include <memory>
#include <new>
#include <random>

#include "platform/base/clock.h"
#include "platform/base/console.h"
#include "platform/base/security.h"
#include "platform/base/session_facts.h"
#include "platform/base/user_identity.h"
#include "platform/base/error.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/os_version.h"
#include "platform/scard/winscard.h"
#include "sigtools/infokeeper/zka_info_block_name.h"

namespace {

constexpr DWORD kSleepStepMs = 3600000;

int Fail(const char* message, int code) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    return code;
}

DWORD OsMajorVersion() {
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExA(&info);
    std::printf("OS Major Version %lu\n", static_cast<unsigned long>(info.dwMajorVersion));
    // The keeper then sleeps for good: output to a file or pipe must not wait in the buffer.
    std::fflush(stdout);
    return info.dwMajorVersion;
}

struct SidDeleter {
    void operator()(void* sid) const { FreeSid(sid); }
};

// A security descriptor whose access list lets the running user, and nobody else, use the block.
// The integrity label that lets the same user's low-integrity processes in has no counterpart on
// this platform: every process of a user has the same rights.
class SameUserAttributes {
public:
    int Build() {
        descriptor_.reset(new (std::nothrow) BYTE[SECURITY_DESCRIPTOR_MIN_LENGTH]);
        if (!descriptor_) return Fail("Failed allocating security descriptor", kExitNoDescriptorMemory);
        if (!InitializeSecurityDescriptor(descriptor_.get(), SECURITY_DESCRIPTOR_REVISION))
            return Fail("Failed initializing security descriptor", kExitDescriptorInit);
        if (!BuildAccessList() || !SetSecurityDescriptorDacl(descriptor_.get(), TRUE, Acl(), FALSE))
            return Fail("Failed setting Dacl to security descriptor", kExitDacl);
        attributes_ = {sizeof attributes_, descriptor_.get(), FALSE};
        return 0;
    }
    SECURITY_ATTRIBUTES* Get() { return &attributes_; }

private:
    bool BuildAccessList() {
        PSID sid = nullptr;
        if (!platform::AllocateProcessUserSid(&sid)) return false;
        std::unique_ptr<void, SidDeleter> user(sid);
        const DWORD length = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE)) + GetLengthSid(sid);
        acl_.reset(new (std::nothrow) DWORD[(length + 3) / 4]);
        if (!acl_) return false;
        return InitializeAcl(Acl(), length, ACL_REVISION) &&
               AddAccessAllowedAce(Acl(), ACL_REVISION, GENERIC_ALL, sid);
    }
    ACL* Acl() { return reinterpret_cast<ACL*>(acl_.get()); }

    std::unique_ptr<BYTE[]> descriptor_;
    std::unique_ptr<DWORD[]> acl_;
    SECURITY_ATTRIBUTES attributes_{};
};

// The user's application-protection code: 20 random bytes, made by the keeper that creates its
// block and read only by the user's own processes. Null when it cannot be had; the signature API
// then leaves its reader without a code (and so without a kept card state).
HANDLE HoldProtectionCode(SECURITY_ATTRIBUTES* security, const std::string& name) {
    HANDLE code = CreateFileMappingA(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, kZkaCodeBlockSize, name.c_str());
    if (code == nullptr) return nullptr;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return code;  // whose it is, the caller asks
    auto* bytes = static_cast<unsigned char*>(MapViewOfFile(code, FILE_MAP_WRITE, 0, 0, kZkaCodeBlockSize));
    if (bytes == nullptr) return code;
    std::random_device random("/dev/urandom");
    for (DWORD i = 0; i < kZkaCodeBlockSize; ++i) bytes[i] = static_cast<unsigned char>(random());
    UnmapViewOfFile(bytes);
    return code;
}

// True, with the reason printed, when another user made the object of that name.
bool RefuseForeign(HANDLE object, const std::string& name) {
    std::uint32_t creator = 0;
    if (!platform::MadeByAnotherUser(object, creator)) return false;
    std::printf("Memory <%s> belongs to another user (uid %u)\n", name.c_str(), static_cast<unsigned>(creator));
    std::fflush(stdout);
    return true;
}

// Waits until the smart-card manager no longer knows the reader, having known it: unplugged, or
// its service gone. True then; false when the reader cannot be watched (no smart-card context, the
// host of `host`, the keeper's connection as it began, gone). A call of the keeper's after its host
// ended meets a new host (a call starts one when none runs), whose manager never knew the reader:
// a wait there would keep the keeper, and that host, for ever.
bool WaitUntilReaderGone(const std::string& reader, std::uint64_t host) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    // A context made on the keeper's own host ends its waits when that host does.
    if (platform::client::HostLost(host)) {
        SCardReleaseContext(context);
        return false;
    }
    SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool known = false;
    bool gone = false;
    for (;;) {
        // Each change of the reader (a card in or out) ends the call; so does its end.
        const LONG rc = SCardGetStatusChangeA(context, kSleepStepMs, &state, 1);
        if (rc == SCARD_E_TIMEOUT) continue;
        if (rc != SCARD_S_SUCCESS) break;
        const bool unknown = (state.dwEventState & SCARD_STATE_UNKNOWN) != 0;
        if (unknown && known) {
            gone = true;
            break;
        }
        known = known || !unknown;
        // (An unknown reader is reported as ignored; the next call is to report its coming.)
        state.dwCurrentState = state.dwEventState & ~(SCARD_STATE_CHANGED | SCARD_STATE_IGNORE);
    }
    SCardReleaseContext(context);
    return gone;
}

}  // namespace

int RunInfoKeeper(const std::vector<std::string>& arguments, void (*hold)()) {
    if (arguments.empty() || arguments.size() > 2) {
        std::printf("USAGE: infokeeper.exe PCSC-ReaderName [-d]\n");
        std::fflush(stdout);
        return kExitUsage;
    }
    // Only "-d" keeps the console, for diagnosis; the keeper must not hold its starter's output.
    if (arguments.size() == 1 || arguments[1] != "-d") FreeConsole();

    const std::string prefix = ZkaInfoNamespacePrefix(OsMajorVersion(), platform::IsRemoteSession());
    const std::uint32_t user = platform::CurrentUserId();
    const std::string name = ZkaInfoBlockName(prefix, arguments[0], user);
    SameUserAttributes security;
    if (int failed = security.Build(); failed != 0) return failed;

    // The event the keeper waits on comes first, from the host it starts with: were that host gone
    // before the wait (and a later call of this process met a new one), the wait on this event fails
    // and the keeper ends with the block it kept. The watch of the reader learns the same from the
    // connection this call made.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const std::uint64_t host = platform::client::HostGeneration();
    // An existing block of that name is opened as it is.
    HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, security.Get(), PAGE_READWRITE, 0,
                                      kZkaInfoBlockSize, name.c_str());
    if (block == nullptr) {
        if (never != nullptr) CloseHandle(never);
        return Fail("Failed creating Memory", kExitCreateMemory);
    }
    // Only a block of this user's own is kept: one another user made first (open to him, with his
    // contents) would give him the user's card data and signature counter.
    if (GetLastError() == ERROR_ALREADY_EXISTS && RefuseForeign(block, name)) {
        CloseHandle(block);
        if (never != nullptr) CloseHandle(never);
        return kExitForeignMemory;
    }
    void* view = MapViewOfFile(block, FILE_MAP_WRITE, 0, 0, kZkaInfoBlockSize);
    if (view == nullptr) {
        CloseHandle(block);
        if (never != nullptr) CloseHandle(never);
        return Fail("Failed mapping Memory", kExitMapMemory);
    }
    // The user's application-protection code lives as long as the blocks it protects.
    const std::string codeName = ZkaCodeBlockName(prefix, user);
    HANDLE code = HoldProtectionCode(security.Get(), codeName);
    if (code != nullptr && RefuseForeign(code, codeName)) {
        CloseHandle(code);
        UnmapViewOfFile(view);
        CloseHandle(block);
        if (never != nullptr) CloseHandle(never);
        return kExitForeignMemory;
    }
    if (hold != nullptr) {
        hold();
        if (never != nullptr) CloseHandle(never);
        if (code != nullptr) CloseHandle(code);
        UnmapViewOfFile(view);
        CloseHandle(block);
        return 0;
    }
    // Holding the handles and the view is the whole job: the block lives while this process does.
    // It is kept while its reader is there: once the reader is gone, nothing needs its card data and
    // the keeper ends, so that it does not keep the root's host from idling out. The wait on an event
    // nobody sets ends only when the root's system host does: no keeper outlives the machine it keeps
    // a block of.
    if (never == nullptr) return 0;
    if (WaitUntilReaderGone(arguments[0], host)) {
        std::printf("Reader <%s> gone\n", arguments[0].c_str());
        std::fflush(stdout);
        return 0;
    }
    while (WaitForSingleObject(never, kSleepStepMs) == WAIT_TIMEOUT) {
    }
    return 0;
}
