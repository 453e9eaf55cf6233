// The display time-out against a scripted reader: read, set and read back through the reader
// escape, answers that leave it unknown, and readers that are never asked.
#include "cardsvc/control/display_timeout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/cardsvc/request_mgr_fixture.h"

namespace {

constexpr const char* kEscape = "FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00 00 01 32 00 ";

class DisplayTimeoutTest : public testing_support::RequestMgrFixture {
protected:
    void SetUp() override {
        RequestMgrFixture::SetUp();
        context_.m_pRequestMgr = std::make_unique<CPcScRequestMgr>(&context_);
        context_.m_nModelClass = 6;
        context_.m_readerInfo.SetLength(0);
        context_.m_readerInfo.PadTo(756, 0);
        context_.m_readerInfo.SetAt(14, 0x04);  // back-light bit 0x40000 of the fourth word
    }
    void TearDown() override { context_.m_pRequestMgr.reset(); }
    CDisplayTimeout& timeout() { return context_.m_displayTimeout; }
};

TEST_F(DisplayTimeoutTest, SetSendsTheLowByteOfTheSecondsAndReadsBack) {
    ctapi_.Data(std::string(kEscape) + "FF", 0, "00 00 00 00 00 00 00 00 1E");
    EXPECT_EQ(timeout().Get(FALSE), -1);  // never read
    EXPECT_EQ(timeout().Read(), 30000);
    EXPECT_EQ(timeout().Get(FALSE), 30);
    EXPECT_EQ(timeout().Get(TRUE), 30000);
    // 300 s: only the low 8 bits (0x2C) go; 15000 ms: 15 s.
    ctapi_.Data(std::string(kEscape) + "2C", 0, "00 00 00 00 00 00 00 00 2C");
    EXPECT_TRUE(timeout().Set(300, FALSE));
    ctapi_.Data(std::string(kEscape) + "0F", 0, "00 00 00 00 00 00 00 00 0F");
    EXPECT_TRUE(timeout().Set(15000, TRUE));
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_NE(sent[1].find(std::string(kEscape) + "2C"), std::string::npos) << sent[1];
    EXPECT_NE(sent[3].find(std::string(kEscape) + "0F"), std::string::npos) << sent[3];
    // The reader still answers its old 30 s to the read: the stored value is what the reader holds.
    EXPECT_EQ(timeout().Get(FALSE), 30);
}

TEST_F(DisplayTimeoutTest, OddAnswersAndReadersWithoutBacklightLeaveItUnknown) {
    struct Case {
        const char* name;
        const char* answer;  // the escape's answer to the read
    };
    const Case cases[] = {
        {"output of 4 bytes", "00 00 00 00 00 00 00 1E"},
        {"output not starting with zeros", "00 00 00 00 01 00 00 00 1E"},
        {"refused", "BB 00 00 C0"},
    };
    for (const Case& c : cases) {
        ctapi_.Data(std::string(kEscape) + "FF", 0, "00 00 00 00 00 00 00 00 1E");
        timeout().Read();
        ctapi_.Data(std::string(kEscape) + "FF", 0, c.answer);
        EXPECT_EQ(timeout().Read(), -1) << c.name;
        EXPECT_EQ(timeout().Get(FALSE), -1) << c.name;
        EXPECT_EQ(timeout().Get(TRUE), -1) << c.name;
    }
    // Not a 756-byte block, or no back-light: not asked at all.
    ctapi_.Reset();
    context_.m_readerInfo.SetAt(14, 0);
    EXPECT_EQ(timeout().Read(), -1);
    context_.m_readerInfo.SetLength(12);
    EXPECT_EQ(timeout().Read(), -1);
    EXPECT_TRUE(Sent().empty());
    EXPECT_NE(log_.Text().find("DTM: HW unterst\xFCtzt kein Backlight"), std::string::npos);
    // Outside the TRX platform the escape refuses the set.
    context_.m_nModelClass = 2;
    EXPECT_FALSE(timeout().Set(30, FALSE));
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
