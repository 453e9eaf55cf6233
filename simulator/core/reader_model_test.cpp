// The models: the host side's classifier makes of each identification the class the model claims,
// and the identification carries the firmware version where the host looks for it.
#include <gtest/gtest.h>

#include <set>

#include "common/cardaccess/reader_port_mgr.h"
#include "simulator/core/reader_model.h"
#include "testing/temp_root.h"

namespace sim {
namespace {

class ReaderModelTest : public testing_support::TempRootTest {};

TEST_F(ReaderModelTest, EveryModelIsClassifiedAsItClaims) {
    std::set<int> classes;
    for (const ReaderModel& m : AllModels()) {
        Bytes id = m.Identification();
        std::string text(id.begin(), id.end());
        EXPECT_EQ(static_cast<int>(CReaderPortMgr::GetModelClassOfId(text)), m.modelClass) << m.name;
        classes.insert(m.modelClass);
    }
    EXPECT_EQ(classes, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(ReaderModelTest, HostKindAndContinuousModeFollowProductIdAndText) {
    for (const ReaderModel& m : AllModels()) {
        if (m.line != ReaderLine::kUsb) continue;  // no product id: not on the bus
        std::string text = m.productText.value_or("");
        int kind = m.idProduct == 0x0100   ? (text.find("(a)") != std::string::npos ? 5 : 2)
                   : m.idProduct == 0x0300 ? (text.find("kesp") != std::string::npos ? 4 : 5)
                                           : 6;
        EXPECT_EQ(kind, m.hostKind) << m.name;
        EXPECT_EQ(m.ContinuousMode(), m.hostKind == 2) << m.name;
    }
}

TEST_F(ReaderModelTest, IdentificationCarriesTheFirmwareVersionTextAndBytes) {
    for (const ReaderModel& m : AllModels()) {
        Bytes id = m.Identification();
        if (m.emptyIdentification) {
            EXPECT_TRUE(id.empty());
            continue;
        }
        std::string text(id.begin(), id.end());
        // The answer's byte 17 is the value's byte 15 (after tag and length).
        EXPECT_EQ(text.find("XXV"), 15u) << m.name;
        EXPECT_EQ(text.substr(18, m.firmware.size()), m.firmware) << m.name;
        ASSERT_EQ(id.size(), 39u + 2 + m.firmware.size() + 1);
        EXPECT_EQ(id[37], m.FirmwareBuild());
        EXPECT_EQ(id[38], (m.FirmwareMajor() << 4) | m.FirmwareMinor());
        EXPECT_EQ(text.substr(41), m.firmware + ";") << m.name;
        EXPECT_EQ(text.find("XXV0.4", 1) != std::string::npos, m.name == "vinta-04") << m.name;
    }
    EXPECT_EQ(HexText(FindModel("vinta-bio")->FunctionalUnits()), "01 40 50 70");
    EXPECT_EQ(FindModel("nothing"), nullptr);
}

}  // namespace
}  // namespace sim
