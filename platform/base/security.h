// Security descriptors for named kernel objects, in the Win32 shape: SIDs, access lists with
// access-allowed entries, and the security attributes given when an object is created. The
// system host reads a descriptor's DACL back (ReadDacl) to decide who may open the object.
// Tokens, privileges and audit lists are not here.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {{0, 0, 0, 0, 0, 3}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD SECURITY_CREATOR_OWNER_RID = 0;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

// The access list header; its entries follow it in the same buffer.
struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
// An access-allowed entry: the header, the mask, then the SID from SidStart on.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    DWORD Mask;
    DWORD SidStart;
};
inline constexpr DWORD ACL_REVISION = 2;
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;

struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PSID Owner;
    PSID Group;
    ACL* Sacl;
    ACL* Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    PSECURITY_DESCRIPTOR lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Each sets the last error and returns FALSE on bad input (ERROR_INVALID_PARAMETER,
// ERROR_INSUFFICIENT_BUFFER for an access list that is too small, ERROR_INVALID_SID).
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6,
                              DWORD sub7, PSID* sid);
void* FreeSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL IsValidSid(PSID sid);
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision);
BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD accessMask, PSID sid);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl, BOOL defaulted);

namespace platform {

// "S-1-1-0" and the like; empty for an invalid SID.
std::string SidText(PSID sid);

// The SID of the user account that runs this process (what the process token names as its user):
// "S-1-22-1-<uid>", the form Unix accounts take among Windows SIDs. Free it with FreeSid.
BOOL AllocateProcessUserSid(PSID* sid);

struct AccessEntry {
    std::string sid;  // "S-1-1-0" (everyone), "S-1-3-0" (the creator), ...
    DWORD mask = 0;
};

// The access-allowed entries of the attributes' DACL. `present` is false when there are no
// attributes or no DACL (the object then gets the creator's default protection).
std::vector<AccessEntry> ReadDacl(const SECURITY_ATTRIBUTES* attributes, bool& present);

}  // namespace platform
