// Security attributes that let every user and session open a named kernel object: a DACL of two
// access-allowed entries, Everyone with the world mask and Creator Owner with the owner mask.
// It builds the attributes; creating the objects is the caller's business.
#pragma once

#include <memory>

#include "platform/base/security.h"
#include "platform/base/win_types.h"

class CAclList {
public:
    CAclList() = default;
    // Builds at once (see Build).
    CAclList(DWORD ownerMask, DWORD worldMask, BOOL throwOnError);
    virtual ~CAclList() = default;
    CAclList(const CAclList&) = delete;
    CAclList& operator=(const CAclList&) = delete;

    // 1 on success. On failure GetErrorCode keeps the code (10677 SID, 10678 list, 10679 entry,
    // 10680 descriptor, 10681 DACL; 1001 out of memory, 1000 anything else); with the throw flag
    // the failure is thrown on as the suite's exception, else the result is 0.
    BOOL Build(DWORD ownerMask, DWORD worldMask, BOOL throwOnError);
    // Valid while this object lives; null before a successful build.
    SECURITY_ATTRIBUTES* GetSecurityAttributes() { return built_ ? &attributes_ : nullptr; }
    DWORD GetErrorCode() const { return errorCode_; }

private:
    void BuildOrThrow(DWORD ownerMask, DWORD worldMask);

    SECURITY_ATTRIBUTES attributes_{};
    std::unique_ptr<BYTE[]> descriptor_;
    std::unique_ptr<BYTE[]> acl_;
    DWORD errorCode_ = 0;
    bool built_ = false;
};
