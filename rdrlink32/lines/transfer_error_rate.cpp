/*
 * Keeps a failure rate over a sliding window of verdicts. Once the ring is full, Add takes the
 * oldest verdict out of its counter before it overwrites the slot, so goodCount_ and failCount_
 * add up to sampleCount_ and the rate needs no walk through the ring.
 */
#include "rdrlink32/lines/transfer_error_rate.h"

#include <cstdio>
#include <new>

#include "platform/base/clock.h"

CTransferErrorRate::CTransferErrorRate() { Reset(); }

void CTransferErrorRate::Reset() {
    ring_.reset(new (std::nothrow) Sample[capacity_]);
    writeIndex_ = goodCount_ = failCount_ = sampleCount_ = 0;
}

DWORD CTransferErrorRate::Add(DWORD verdict) {
    // Without a ring nothing is counted, so the rate stays 0.
    if (!ring_) return sampleCount_;
    Sample& slot = ring_[writeIndex_];
    // The ring is full exactly when the slot to write holds an old sample; a tick count that
    // happens to be 0 must not hide it.
    if (sampleCount_ == capacity_) {
        if (slot.verdict != 0)
            --goodCount_;
        else
            --failCount_;
    }
    slot.verdict = verdict;
    slot.tick = GetTickCount();
    if (verdict != 0)
        ++goodCount_;
    else
        ++failCount_;
    if (++writeIndex_ == capacity_) writeIndex_ = 0;
    if (sampleCount_ < capacity_) ++sampleCount_;
    return sampleCount_;
}

float CTransferErrorRate::GetRate() const {
    if (sampleCount_ == 0) return 0.0f;
    return static_cast<float>(failCount_) / static_cast<float>(sampleCount_);
}

BOOL CTransferErrorRate::IsGood() const { return sampleCount_ >= 200 && GetRate() <= 0.001f; }

// No least number of samples here: one failure in the first 100 is already bad.
BOOL CTransferErrorRate::IsBad() const { return GetRate() >= 0.01f; }

std::string CTransferErrorRate::GetRateText() const {
    char text[32];
    std::snprintf(text, sizeof text, "%02.3f %%", static_cast<double>(GetRate()) * 100.0);
    return text;
}
