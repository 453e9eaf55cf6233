/*
 * Checks the machine facts against files written under a temporary root, whose sys folders go
 * before the machine's own, so the firmware and battery results do not depend on the computer that
 * runs the tests. Processor and process owner come from the real system, so those checks only
 * bound the answers or compare them with each other.
 */
#include "platform/base/machine_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/dmi_strings.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class MachineFactsTest : public testing_support::TempRootTest {
protected:
    void SetDmi(const char* vendor, const char* product) {
        testing_support::WriteDmiStrings(root(), vendor, product);
    }
};

TEST_F(MachineFactsTest, VirtualMachineMakeFromTheFirmwareStrings) {
    struct Case {
        const char* vendor;
        const char* product;
        bool vmware;
        bool virtualPc;
    } cases[] = {
        {"VMware, Inc.", "VMware Virtual Platform", true, false},
        {"VMware, Inc.", "VMware7,1", true, false},
        {"Microsoft Corporation", "Virtual Machine", false, true},
        {"Microsoft Corporation", "Surface Laptop 3", false, false},
        {"Dell Inc.", "OptiPlex 7070", false, false},
        {"", "", false, false},
    };
    for (const auto& c : cases) {
        SetDmi(c.vendor, c.product);
        EXPECT_EQ(platform::IsVMwareMachine(), c.vmware) << c.vendor << " / " << c.product;
        EXPECT_EQ(platform::IsVirtualPcMachine(), c.virtualPc) << c.vendor << " / " << c.product;
    }
}

TEST_F(MachineFactsTest, BatteryFromThePowerSupplies) {
    fs::path supplies = root() / "sys" / "class" / "power_supply";
    // The folder must exist before the first check: without it HasSystemBattery would read the
    // machine's own supplies, and a laptop would fail the test.
    fs::create_directories(supplies / "AC");
    std::ofstream(supplies / "AC" / "type") << "Mains\n";
    EXPECT_FALSE(platform::HasSystemBattery());
    fs::create_directories(supplies / "BAT0");
    std::ofstream(supplies / "BAT0" / "type") << "Battery\n";
    EXPECT_TRUE(platform::HasSystemBattery());
}

TEST_F(MachineFactsTest, ProcessFacts) {
    EXPECT_EQ(platform::CpuVendor().size() <= 12, true);
    auto own = platform::ProcessAccount(0);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->user.empty());
    auto byId = platform::ProcessAccount(static_cast<DWORD>(::getpid()));
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->user, own->user);
    // Linux process numbers stay below 4194304 (2^22), so no process can have this one.
    EXPECT_FALSE(platform::ProcessAccount(0x7FFFFFF0u));
    EXPECT_EQ(platform::IsProcessElevated(), ::geteuid() == 0);
    // Must come after the comparison with geteuid: once the root's privileged_uids lists the
    // test's user, that user counts as elevated even when it is not root.
    std::ofstream(root() / "privileged_uids") << ::geteuid() << "\n";
    EXPECT_TRUE(platform::IsProcessElevated());
}

}  // namespace
