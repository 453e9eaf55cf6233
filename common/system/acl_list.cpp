/*
 * Builds a DACL with one entry for Everyone and one for Creator Owner and wraps it in security
 * attributes. Build clears the old state, runs the steps in BuildOrThrow and turns an exception
 * into an error code, a new exception or both. The attributes point to the descriptor and the
 * descriptor to the list, so both buffers have to live as long as the attributes are used.
 */
#include "common/system/acl_list.h"

#include <new>

#include "common/data/exception_ext.h"

namespace {

constexpr size_t kAclBufferSize = 512;

// A SID from AllocateAndInitializeSid, given back with FreeSid.
struct SidDeleter {
    void operator()(void* sid) const { FreeSid(sid); }
};
using SidPtr = std::unique_ptr<void, SidDeleter>;

// Builds a SID with a single sub-authority. Null on failure, so that the caller can throw with the
// text and value for its entry.
SidPtr WellKnownSid(const SID_IDENTIFIER_AUTHORITY& authority, DWORD rid) {
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&authority, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid)) return nullptr;
    return SidPtr(sid);
}

}  // namespace

// With the throw flag a failure leaves no object behind, so the code is only in the exception;
// without it, GetErrorCode tells whether the build worked.
CAclList::CAclList(DWORD ownerMask, DWORD worldMask, BOOL throwOnError) {
    Build(ownerMask, worldMask, throwOnError);
}

void CAclList::BuildOrThrow(DWORD ownerMask, DWORD worldMask) {
    // On this platform the security functions belong to the platform itself, so there is no
    // library to load or export to look up before building.
    acl_ = std::make_unique<BYTE[]>(kAclBufferSize);
    descriptor_ = std::make_unique<BYTE[]>(SECURITY_DESCRIPTOR_MIN_LENGTH);

    SidPtr world = WellKnownSid(SECURITY_WORLD_SID_AUTHORITY, SECURITY_WORLD_RID);
    if (!world) ThrowExceptionExt(10677, "World", 1);
    SidPtr owner = WellKnownSid(SECURITY_CREATOR_SID_AUTHORITY, SECURITY_CREATOR_OWNER_RID);
    if (!owner) ThrowExceptionExt(10677, "Creator", 2);

    auto* acl = reinterpret_cast<ACL*>(acl_.get());
    // 24 is the 8-byte list header plus 8 bytes for each of the two entries before its SID. With
    // SIDs of 12 bytes the list takes 24 + 12 + 12 = 48 bytes of the buffer.
    const DWORD aclSize = 24 + GetLengthSid(world.get()) + GetLengthSid(owner.get());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)) ThrowExceptionExt(10678, "");
    // The entry receives a copy of the SID, so both SIDs can be freed when this method ends.
    if (!AddAccessAllowedAce(acl, ACL_REVISION, worldMask, world.get())) ThrowExceptionExt(10679, "World", 1);
    if (!AddAccessAllowedAce(acl, ACL_REVISION, ownerMask, owner.get())) ThrowExceptionExt(10679, "Owner", 2);
    if (!InitializeSecurityDescriptor(descriptor_.get(), SECURITY_DESCRIPTOR_REVISION))
        ThrowExceptionExt(10680, "");
    // The descriptor keeps the address of the list and does not copy it.
    if (!SetSecurityDescriptorDacl(descriptor_.get(), TRUE, acl, FALSE)) ThrowExceptionExt(10681, "");

    attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes_.lpSecurityDescriptor = descriptor_.get();
    attributes_.bInheritHandle = TRUE;
}

BOOL CAclList::Build(DWORD ownerMask, DWORD worldMask, BOOL throwOnError) {
    built_ = false;
    attributes_ = {};
    acl_.reset();
    descriptor_.reset();
    errorCode_ = 0;
    try {
        BuildOrThrow(ownerMask, worldMask);
        // Set only after the last step, so a half-built list is never handed out by
        // GetSecurityAttributes.
        built_ = true;
        return TRUE;
    } catch (const CExceptionExt& e) {
        errorCode_ = static_cast<DWORD>(e.GetCode());
        // Passes on the original exception with its text and values.
        if (throwOnError) throw;
    } catch (const std::bad_alloc&) {
        errorCode_ = 1001;
        if (throwOnError) ThrowExceptionExt(1001, "");
    } catch (...) {
        errorCode_ = 1000;
        if (throwOnError) ThrowExceptionExt(1000, "");
    }
    return FALSE;
}
