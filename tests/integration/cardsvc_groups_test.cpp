// Each reader family as a program that looks for readers by group meets it: one simulated reader of the
// family, served by the installed PC/SC service, is listed under its friendly name in exactly the
// service's groups its identification calls for, and no longer in the default group.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cardsvc/threads/pcsc_thread_mgr.h"
#include "testing/eventually.h"
#include "testing/scard_exchange.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

struct Family {
    const char* model;
    DWORD mask;  // the service's groups by bit (CPcScThreadMgr::kReaderGroups)
    const char* friendly;
};

class ReaderFamilyGroupsTest : public testing_support::TempRootTest, public ::testing::WithParamInterface<Family> {
protected:
    void TearDown() override { served_.Stop(); }
    bool Listed(const std::string& name, const char* group) {
        const auto names = testing_support::ListedReaders(served_.Context(), group);
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    testing_support::ServedVinta served_{root()};
};

TEST_P(ReaderFamilyGroupsTest, TheFriendlyNameIsListedInTheFamilysGroupsOnly) {
    const Family& family = GetParam();
    ASSERT_TRUE(served_.PlugReader("processor", "", family.model)) << served_.Error();
    ASSERT_TRUE(served_.StartService()) << served_.Error();
    // Every group's listing once the last entry is made (the default group is left last).
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return Listed(family.friendly, "VRNX Readers") && !Listed(family.friendly, "SCard$DefaultReaders"); },
        std::chrono::seconds(60)))
        << testing_support::ListedReaders(served_.Context()).size() << " readers listed\n"
        << served_.ServiceLog();
    for (std::size_t bit = 0; bit < CPcScThreadMgr::kReaderGroups.size(); ++bit) {
        const char* group = CPcScThreadMgr::kReaderGroups[bit];
        EXPECT_EQ(Listed(family.friendly, group), (family.mask >> bit & 1) != 0) << group;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, ReaderFamilyGroupsTest,
    ::testing::Values(Family{"pinpad", 0x1B, "VARNOX Kavira pinpad USB 2.01 - Rel.17 52"},
                      Family{"secoder", 0x05, "VARNOX Kavira secoder USB 6.01 52"},
                      Family{"multifunction", 0x05, "VARNOX Kavira multifunction USB 6.01 52"},
                      Family{"secoder-tls", 0x05, "VARNOX Kavira secoder TLS USB 6.01 52"},
                      Family{"wave", 0x05, "VARNOX Kavira wave USB 6.01 52"},
                      Family{"keyboard-usb", 0x0B, "VARNOX Kavira keyboard 6.01 52"},
                      Family{"vinta-rf", 0x95, "VARNOX Kavira TWX 6.01 - Rel.    52"},
                      Family{"vinta", 0x7D, "VARNOX Kavira vinta USB 3.04 - Rel.4.12 52"},
                      Family{"ct", 0x15, "VARNOX Kavira CT USB 6.01 - Rel.0 52"},
                      Family{"basic", 0x01, "VARNOX Kavira basic USB 1.03 - Rel.0 52"}),
    [](const ::testing::TestParamInfo<Family>& info) {
        std::string name = info.param.model;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
