// The record of what the service knows of one reader, owned by the reader's thread object. It
// holds what the thread manager looks readers up by; the reader's workers add theirs.
#pragma once

#include <string>

#include "common/cardaccess/reader_ids.h"

class CPcScMainThread;

struct CPcScReaderContext {
    ReaderId m_nReaderId = eReaderTypeNone;
    // "Kavira USB%d" or "Kavira PALX%d".
    std::string m_sThreadName;
    CPcScMainThread* m_pThread = nullptr;
};
