// The secoder notice's mutex with an owner-only access list.
#include "cardprompt/dialogs/secoder_notice_lock.h"

#include <string>
#include <vector>

#include "cardprompt/controls/prompt_log.h"
#include "platform/base/error.h"
#include "platform/base/security.h"
#include "platform/client/objects/synch.h"

CSecoderNoticeLock::~CSecoderNoticeLock() {
    if (m_hMutex != nullptr) {
        ReleaseMutex(m_hMutex);
        CloseHandle(m_hMutex);
    }
}

bool CSecoderNoticeLock::Acquire() {
    if (m_hMutex != nullptr) return true;
    PSID user = nullptr;
    if (!platform::AllocateProcessUserSid(&user)) return true;
    const DWORD aclSize = 8 + 8 + GetLengthSid(user);
    std::vector<DWORD> aclBuffer((aclSize + 3) / 4);
    auto* acl = reinterpret_cast<ACL*>(aclBuffer.data());
    SECURITY_DESCRIPTOR descriptor{};
    DWORD error = ERROR_INVALID_PARAMETER;
    if (InitializeAcl(acl, aclSize, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, user) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
        SetLastError(ERROR_SUCCESS);
        m_hMutex = CreateMutexA(&attributes, TRUE, kMutexName);
        error = GetLastError();
    }
    FreeSid(user);
    // Another user's object of this name: it stands for no notice of this user.
    if (m_hMutex == nullptr) {
        PromptLogLine("Secoder notice mutex not made (" + std::to_string(error) + ")");
        return true;
    }
    if (error != ERROR_ALREADY_EXISTS) return true;
    // It existed: a notice of this user is up while someone holds it; one left behind counts for nothing.
    const DWORD wait = WaitForSingleObject(m_hMutex, 0);
    PromptLogLine("Secoder notice mutex exists (wait " + std::to_string(wait) + ")");
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return true;
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
    return false;
}
