// ModuleStoreRecord: the 12 bytes a reader keeps about its last module-store update (store version,
// struct id, update time), read from and written to byte buffers field by field. Not the reader
// call that stores it; that is the module update engine's.
#pragma once

#include <array>
#include <cstddef>

#include "common/cardaccess/kv_module_info.h"
#include "common/data/su_version.h"
#include "platform/base/win_types.h"

struct ModuleStoreRecord {
    static constexpr std::size_t kSize = 12;

    BYTE m_version[4] = {};  // major, minor, build, fourth number
    DWORD m_nStructId = 0;
    DWORD m_nUpdateTime = 0;  // seconds since 1970-01-01 UTC, low 32 bits

    static ModuleStoreRecord FromVersion(const CSuVersion& version, DWORD structId, DWORD updateTime);
    CSuVersion GetVersion() const;  // the four numbers, valid

    std::array<BYTE, kSize> ToBytes() const;
    // The record from the first 12 bytes; FALSE and the record untouched when fewer are given.
    BOOL FromBytes(const BYTE* bytes, std::size_t count);
    // A reader's store-information object (module id 1) keeps the record in the first 12 bytes of
    // its description field.
    BOOL FromModuleInfo(const kv_ModuleInfo& module) {
        return FromBytes(module.m_name, sizeof module.m_name);
    }
};
