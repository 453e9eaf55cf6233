/*
 * Builds and reads Windows security data in plain memory: SIDs, access lists (ACLs) and the
 * descriptors that point to them. A caller makes a SID, prepares a buffer with InitializeAcl,
 * appends entries with AddAccessAllowedAce and hangs the list on an initialised descriptor.
 * ReadDacl goes the other way and turns a descriptor into SID texts with their access masks. The
 * initialising calls must come first, as the later ones check the revision they write. Failures
 * that are reported set the last error and return FALSE.
 */
#include "platform/base/security.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"

namespace {

// These keep the numbers Windows gives them, because callers see them through GetLastError.
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;

// The SID layout: revision, sub-authority count, six authority bytes, then the sub-authorities.
struct SidHead {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
};

// Eight bytes of head and four for each sub-authority: a SID with two takes 16.
DWORD SidLength(BYTE count) { return static_cast<DWORD>(sizeof(SidHead) + 4u * count); }

// Lets a check set the error and leave its function in one statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

// Takes at most eight sub-authorities, as there are eight parameters for them; those beyond the
// count are ignored. `*sid` is written only on success, and the block then belongs to the caller,
// who releases it with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6,
                              DWORD sub7, PSID* sid) {
    if (authority == nullptr || sid == nullptr || subAuthorityCount == 0 || subAuthorityCount > 8)
        return Fail(ERROR_INVALID_PARAMETER);
    void* block = std::calloc(1, SidLength(subAuthorityCount));
    if (block == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    InitializeSid(block, authority, subAuthorityCount);
    const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    for (BYTE i = 0; i < subAuthorityCount; ++i) *GetSidSubAuthority(block, i) = subs[i];
    *sid = block;
    return TRUE;
}

// Only for SIDs from AllocateAndInitializeSid, whose calloc this free matches. Null is allowed,
// and the null returned can be assigned to the caller's pointer.
void* FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

// Looks at the revision and the count alone, so the pointer must lead to at least a readable head.
BOOL IsValidSid(PSID sid) {
    if (sid == nullptr) return FALSE;
    const auto* head = static_cast<const SidHead*>(sid);
    return head->Revision == 1 && head->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
    return IsValidSid(sid) ? SidLength(static_cast<const SidHead*>(sid)->SubAuthorityCount) : 0;
}

// Writes the head only; the caller fills in the sub-authorities through GetSidSubAuthority, in a
// buffer with room for them.
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount) {
    if (sid == nullptr || authority == nullptr || subAuthorityCount > SID_MAX_SUB_AUTHORITIES)
        return Fail(ERROR_INVALID_PARAMETER);
    auto* head = static_cast<SidHead*>(sid);
    head->Revision = 1;
    head->SubAuthorityCount = subAuthorityCount;
    head->IdentifierAuthority = *authority;
    return TRUE;
}

// Plain address arithmetic into the SID itself: index 1 lies at byte 12. The index is not compared
// with the count, so the caller has to keep it in range.
DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
    return reinterpret_cast<DWORD*>(static_cast<BYTE*>(sid) + sizeof(SidHead) + 4u * index);
}

// The size is kept in a WORD, hence the limit of 0xFFFF, and is rounded down to a multiple of
// four: 30 becomes 28. Only the head is cleared; a count of 0 is what makes the list empty.
BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision) {
    if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (revision != ACL_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    std::memset(acl, 0, sizeof(ACL));
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->AclSize = static_cast<WORD>(length & ~3u);
    return TRUE;
}

namespace {

// The first free byte after the entries of the list.
BYTE* EndOfEntries(ACL* acl) {
    // Entries differ in length, so the end is found by walking them; AceCount and each AceSize
    // have to be right for that.
    BYTE* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) p += reinterpret_cast<ACE_HEADER*>(p)->AceSize;
    return p;
}

}  // namespace

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD accessMask, PSID sid) {
    if (acl == nullptr || acl->AclRevision != ACL_REVISION) return Fail(ERROR_INVALID_ACL);
    if (revision != ACL_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
    if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
    const DWORD sidLength = GetLengthSid(sid);
    // SidStart is the first DWORD of the SID itself, so it is taken off before the whole SID is
    // added. A SID of 16 bytes makes an entry of 24, and a list for just that one needs 32 with
    // its head.
    const DWORD aceSize = static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + sidLength;
    BYTE* end = EndOfEntries(acl);
    const auto used = static_cast<DWORD>(end - reinterpret_cast<BYTE*>(acl));
    // Checked before anything is written, so a list that is too full stays as it was.
    if (used + aceSize > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(end);
    ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = static_cast<WORD>(aceSize);
    ace->Mask = accessMask;
    std::memcpy(&ace->SidStart, sid, sidLength);
    ++acl->AceCount;
    return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (descriptor == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
    // Clears the control bits too, so a fresh descriptor has no DACL and ReadDacl reports it as
    // not present.
    std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = static_cast<BYTE>(revision);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl, BOOL defaulted) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    // Both bits are cleared first, so that a second call replaces the earlier setting instead of
    // adding to it.
    sd->Control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (present) {
        sd->Control |= SE_DACL_PRESENT;
        if (defaulted) sd->Control |= SE_DACL_DEFAULTED;
        // Keeps the pointer, not a copy: the list must live as long as the descriptor is used.
        // Null is valid here and differs from no DACL.
        sd->Dacl = dacl;
    } else {
        sd->Dacl = nullptr;
    }
    return TRUE;
}

namespace platform {

std::string SidText(PSID sid) {
    if (!IsValidSid(sid)) return {};
    const auto* head = static_cast<const SidHead*>(sid);
    ULONGLONG authority = 0;
    // The authority is stored with its highest byte first: {0, 0, 0, 0, 0, 22} gives 22.
    for (BYTE b : head->IdentifierAuthority.Value) authority = (authority << 8) | b;
    std::string text = "S-1-" + std::to_string(authority);
    for (BYTE i = 0; i < head->SubAuthorityCount; ++i)
        text += "-" + std::to_string(*GetSidSubAuthority(sid, i));
    return text;
}

// For user id 1000 the SID reads S-1-22-1-1000. The caller releases it with FreeSid.
BOOL AllocateProcessUserSid(PSID* sid) {
    static constexpr SID_IDENTIFIER_AUTHORITY kUnixAuthority = {{0, 0, 0, 0, 0, 22}};
    return AllocateAndInitializeSid(&kUnixAuthority, 2, 1, CurrentUserId(), 0, 0, 0, 0, 0, 0, sid);
}

// `present` tells apart two cases that both return no entries: false means no DACL was set, true
// means a list that grants nobody anything.
std::vector<AccessEntry> ReadDacl(const SECURITY_ATTRIBUTES* attributes, bool& present) {
    present = false;
    std::vector<AccessEntry> entries;
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return entries;
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
    if (!(sd->Control & SE_DACL_PRESENT)) return entries;
    present = true;
    if (sd->Dacl == nullptr) {
        // A present but empty (null) DACL grants everybody everything.
        entries.push_back({"S-1-1-0", 0xFFFFFFFFu});
        return entries;
    }
    const BYTE* p = reinterpret_cast<const BYTE*>(sd->Dacl) + sizeof(ACL);
    const BYTE* end = reinterpret_cast<const BYTE*>(sd->Dacl) + sd->Dacl->AclSize;
    for (WORD i = 0; i < sd->Dacl->AceCount && p + sizeof(ACE_HEADER) <= end; ++i) {
        const auto* header = reinterpret_cast<const ACE_HEADER*>(p);
        // A size of 0 would leave `p` in place and read the same entry again on each turn.
        if (header->AceSize == 0) break;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(p);
            entries.push_back({SidText(const_cast<DWORD*>(&ace->SidStart)), ace->Mask});
        }
        // Entries of other types add nothing to the result but are stepped over by their size.
        p += header->AceSize;
    }
    return entries;
}

}  // namespace platform
