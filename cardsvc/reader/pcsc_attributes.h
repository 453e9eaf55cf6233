// The reader and card attributes the service answers for the smart-card subsystem and its
// applications: the standard ones from the reader context, fixed values and the last ATR, and the
// vendor ones (deferred power-down, activation counter, application protection code, device in use).
#pragma once

#include "common/data/mem_block.h"

struct CPcScReaderContext;
class CPcScRequestMgr;

class CPcScAttributes {
public:
    // The whole forwarded request block; the answer gets its status and value.
    static void GetAttribute(CPcScReaderContext& context, const CPcScRequestMgr& requests, const CMemBlock& request,
                             CMemBlock& answer);
    static void SetAttribute(CPcScReaderContext& context, const CMemBlock& request, CMemBlock& answer);
};
