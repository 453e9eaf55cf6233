// The verdicts of the last 1000 blocks received from a reader in a ring, and whether the recent
// failure rate is good (at least 200 samples, at most 0.1 %) or bad (1 % or more). The block
// protocol changes its transfer clock by it and reports it in its statistics answer. No lock: one
// receive thread writes, readers accept a count that is one sample old.
#pragma once

#include <memory>
#include <string>

#include "platform/base/win_types.h"

class CTransferErrorRate {
public:
    CTransferErrorRate();
    ~CTransferErrorRate() = default;
    CTransferErrorRate(const CTransferErrorRate&) = delete;
    CTransferErrorRate& operator=(const CTransferErrorRate&) = delete;

    void Reset();
    DWORD AddGood() { return Add(1); }
    DWORD AddFail() { return Add(0); }
    float GetRate() const;
    BOOL IsGood() const;
    BOOL IsBad() const;
    // "%02.3f %%" of the rate in percent.
    std::string GetRateText() const;
    DWORD GetSampleCount() const { return sampleCount_; }
    DWORD GetFailCount() const { return failCount_; }

private:
    struct Sample {
        DWORD verdict = 0;
        DWORD tick = 0;
    };
    DWORD Add(DWORD verdict);

    std::unique_ptr<Sample[]> ring_;
    DWORD capacity_ = 1000;
    DWORD writeIndex_ = 0;
    DWORD goodCount_ = 0;
    DWORD failCount_ = 0;
    DWORD sampleCount_ = 0;
};
