// kv_ModuleInfo: the 84-byte record in which a TRX-platform reader describes one firmware module
// (numbers 32-bit little-endian, then the name bytes and two zero-terminated texts). The layout
// only; the reader list fills it from the service's answer, the module store compares with it.
#pragma once

#include <cstddef>

#include "platform/base/win_types.h"

struct kv_ModuleInfo {
    static constexpr size_t kNameBytes = 17;
    static constexpr size_t kDateBytes = 12;  // at most 11 characters and the zero
    static constexpr size_t kTimeBytes = 7;   // at most 6 characters and the zero

    DWORD m_nObjSize = 0;
    DWORD m_nContMask = 0;
    DWORD m_nState = 0;
    DWORD m_nId = 0;
    DWORD m_nVariant = 0;
    DWORD m_nBaseAdr = 0;
    DWORD m_nCodeSize = 0;
    DWORD m_nVersion = 0;
    DWORD m_nRevision = 0;
    DWORD m_nReqKernelVer = 0;
    DWORD m_nReqKernelRev = 0;
    DWORD m_nHeapSize = 0;
    BYTE m_name[kNameBytes] = {};
    char m_date[kDateBytes] = {};
    char m_time[kTimeBytes] = {};
};

static_assert(sizeof(kv_ModuleInfo) == 84, "the reader's module record is 84 bytes");
static_assert(offsetof(kv_ModuleInfo, m_name) == 48 && offsetof(kv_ModuleInfo, m_date) == 65 &&
                  offsetof(kv_ModuleInfo, m_time) == 77,
              "field offsets of the reader's module record");
