/*
 * Drives the rate over its limits: good from the 200th sample on, bad by a lone failure, and the
 * full ring of 1000 where a new sample pushes out the oldest.
 */
#include "rdrlink32/lines/transfer_error_rate.h"

#include <gtest/gtest.h>

namespace {

TEST(TransferErrorRate, GoodNeedsTwoHundredSamplesAndAtMostOnePerMille) {
    CTransferErrorRate rate;
    EXPECT_EQ(rate.GetRateText(), "0.000 %");
    for (int i = 0; i < 199; ++i) rate.AddGood();
    EXPECT_FALSE(rate.IsGood());
    EXPECT_EQ(rate.AddGood(), 200u);
    EXPECT_TRUE(rate.IsGood());

    CTransferErrorRate thousand;
    thousand.AddFail();
    EXPECT_TRUE(thousand.IsBad()) << "a single failure as the first sample is a rate of 1";
    for (int i = 0; i < 999; ++i) thousand.AddGood();
    EXPECT_FLOAT_EQ(thousand.GetRate(), 0.001f);
    EXPECT_TRUE(thousand.IsGood());
    EXPECT_EQ(thousand.GetRateText(), "0.100 %");
    // The 1001st sample replaces the first (the failure).
    EXPECT_EQ(thousand.AddGood(), 1000u);
    EXPECT_EQ(thousand.GetFailCount(), 0u);
    // Two failures in a full ring are 0.2 %, above the 0.1 % that is still good; the eight after
    // them make 10 of 1000, just the 1 % that is bad.
    for (int i = 0; i < 2; ++i) thousand.AddFail();
    EXPECT_FALSE(thousand.IsGood());
    for (int i = 0; i < 8; ++i) thousand.AddFail();
    EXPECT_TRUE(thousand.IsBad());
    EXPECT_EQ(thousand.GetSampleCount(), 1000u);
    EXPECT_EQ(thousand.GetFailCount(), 10u);
    thousand.Reset();
    EXPECT_EQ(thousand.GetSampleCount(), 0u);
    EXPECT_FLOAT_EQ(thousand.GetRate(), 0.0f);
}

}  // namespace
