/*
 * Converts the record between its fields and 12 bytes: version at 0, struct id at 4, update time
 * at 8. Writing and reading go byte by byte, so neither struct padding nor the host's byte order
 * reaches the data.
 */
#include "devcenter/updates/modstore/module_store_record.h"

namespace {

void PutDword(BYTE* at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

// Starts at the highest byte, so 04 03 02 01 gives 0x01020304.
DWORD GetDword(const BYTE* at) {
    DWORD value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

}  // namespace

ModuleStoreRecord ModuleStoreRecord::FromVersion(const CSuVersion& version, DWORD structId,
                                                 DWORD updateTime) {
    ModuleStoreRecord record;
    for (int i = 0; i < 4; ++i) record.m_version[i] = version[i];
    record.m_nStructId = structId;
    record.m_nUpdateTime = updateTime;
    return record;
}

CSuVersion ModuleStoreRecord::GetVersion() const {
    CSuVersion version;
    for (int i = 0; i < 4; ++i) version[i] = m_version[i];
    // The numbers are set directly, without Parse, so the version is marked valid here.
    version.m_nValid = 1;
    return version;
}

std::array<BYTE, ModuleStoreRecord::kSize> ModuleStoreRecord::ToBytes() const {
    std::array<BYTE, kSize> bytes{};
    for (int i = 0; i < 4; ++i) bytes[i] = m_version[i];
    PutDword(bytes.data() + 4, m_nStructId);
    PutDword(bytes.data() + 8, m_nUpdateTime);
    return bytes;
}

BOOL ModuleStoreRecord::FromBytes(const BYTE* bytes, std::size_t count) {
    // Checked before the first assignment, which keeps the record whole on refusal.
    if (bytes == nullptr || count < kSize) return FALSE;
    for (int i = 0; i < 4; ++i) m_version[i] = bytes[i];
    m_nStructId = GetDword(bytes + 4);
    m_nUpdateTime = GetDword(bytes + 8);
    return TRUE;
}
