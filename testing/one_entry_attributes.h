// Test helper: security attributes whose access list grants one well-known SID (the world, the
// creator) one access mask, as programs pass them to the object calls.
#pragma once

#include "platform/base/security.h"

namespace testing_support {

class OneEntryAttributes {
public:
    explicit OneEntryAttributes(const SID_IDENTIFIER_AUTHORITY& authority, DWORD mask = 0x1F0003) {
        AllocateAndInitializeSid(&authority, 1, 0, 0, 0, 0, 0, 0, 0, 0, &sid_);
        InitializeAcl(reinterpret_cast<ACL*>(acl_), sizeof acl_, ACL_REVISION);
        AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, mask, sid_);
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_), FALSE);
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
    ~OneEntryAttributes() { FreeSid(sid_); }
    OneEntryAttributes(const OneEntryAttributes&) = delete;
    OneEntryAttributes& operator=(const OneEntryAttributes&) = delete;
    SECURITY_ATTRIBUTES* Get() { return &attributes_; }

private:
    PSID sid_ = nullptr;
    alignas(8) BYTE acl_[256] = {};
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace testing_support
