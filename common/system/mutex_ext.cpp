/*
 * Wraps a named system mutex that processes of different users can share. Create picks the name
 * and the access rights and must succeed before Lock is of use; Lock notes the owning thread, and
 * Unlock gives back as many acquisitions as asked.
 */
#include "common/system/mutex_ext.h"

#include <vector>

#include "common/system/os_type_info.h"
#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/base/security.h"
#include "platform/base/session_facts.h"
#include "platform/client/objects/synch.h"

namespace {

// Synchronise, modify and the mutex's own rights, for everyone.
constexpr DWORD kMutexWorldAccess = 0x101F00FF;
constexpr int kReleasesOnClose = 5;

// Creates the mutex with a DACL that grants everyone kMutexWorldAccess.
HANDLE CreateWorldMutex(const std::string& name) {
    PSID world = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &world))
        return nullptr;
    HANDLE handle = nullptr;
    // 8 bytes for the ACL header, 8 for the entry's header and mask, then the SID. The SID for
    // everyone takes 12, so the size is 28 and the buffer 7 DWORDs, which also gives the alignment
    // an ACL needs.
    const DWORD aclSize = 8 + 8 + GetLengthSid(world);
    std::vector<DWORD> aclBuffer((aclSize + 3) / 4);
    auto* acl = reinterpret_cast<ACL*>(aclBuffer.data());
    SECURITY_DESCRIPTOR descriptor{};
    if (InitializeAcl(acl, aclSize, ACL_REVISION) &&
        AddAccessAllowedAce(acl, ACL_REVISION, kMutexWorldAccess, world) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
        // The access list takes effect only when the mutex is new; an existing one keeps its own.
        handle = CreateMutexA(&attributes, FALSE, name.c_str());
    }
    FreeSid(world);
    return handle;
}

}  // namespace

CMutexExt::~CMutexExt() {
    if (handle_ == nullptr) return;
    // A thread may hold the mutex several times over, and each acquisition needs its own release.
    Unlock(kReleasesOnClose);
    CloseHandle(handle_);
}

BOOL CMutexExt::Create(const std::string& baseName) {
    fullName_ = (platform::IsRemoteSession() && sessionLocal_) ? "Local\\" + baseName : baseName;
    const DWORD code = COsTypeInfo::GetOsType(FALSE);
    HANDLE handle = (code == OS_WIN95 || code == OS_WIN98) ? CreateMutexA(nullptr, FALSE, fullName_.c_str())
                                                           : CreateWorldMutex(fullName_);
    if (handle == nullptr) return FALSE;
    // The old handle goes only once the new one exists, so a failed call keeps the former mutex.
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
    return TRUE;
}

BOOL CMutexExt::Lock(DWORD ms) {
    waitResult_ = WaitForSingleObject(handle_, ms);
    if (waitResult_ != WAIT_OBJECT_0) return FALSE;
    ownerThread_ = GetCurrentThreadId();
    return TRUE;
}

BOOL CMutexExt::Unlock(int count) {
    if (handle_ == nullptr) return TRUE;
    for (int i = 0; i < count; ++i) {
        if (ReleaseMutex(handle_)) ownerThread_ = 0;
    }
    return TRUE;
}
