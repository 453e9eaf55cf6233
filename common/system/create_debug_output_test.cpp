/*
 * Checks which channel comes out of given registry values, and what its creation alone does to the
 * log folder. The tests write values under kKey, call CreateDebugOutput, then look at the dynamic
 * type of the result and at files below root(), where "c" plays the drive C:. Both tests need a
 * registry without earlier values: the first expects silence before Protocol is set, the second a
 * missing ProtocolDir.
 */
#include "common/system/create_debug_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/system/debug_output_file.h"
#include "common/system/debug_output_monitor2.h"
#include "common/system/registry.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kKey = "Software\\VARNOX\\Kavira Base Components";

class CreateDebugOutputTest : public testing_support::TempRootTest {
protected:
    // A failing ASSERT in a helper leaves only the helper; the test goes on with the value unset.
    void Set(const char* name, DWORD value) {
        ASSERT_TRUE(CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kKey, name, &value));
    }
    void SetText(const char* name, const char* value) {
        ASSERT_TRUE(CRegistry(HKEY_LOCAL_MACHINE).WriteString(kKey, name, value));
    }
};

TEST_F(CreateDebugOutputTest, ProtocolChoosesTheSink) {
    EXPECT_NE(dynamic_cast<CDebugOutputDummy*>(CreateDebugOutput(kKey, "PC/SC Service").get()), nullptr);
    // A number outside 1 to 3 counts as logging off, like a missing value.
    Set("Protocol", 7);
    EXPECT_NE(dynamic_cast<CDebugOutputDummy*>(CreateDebugOutput(kKey, "PC/SC Service").get()), nullptr);

    Set("Protocol", 1);
    auto monitor = CreateDebugOutput(kKey, "PC/SC Service");
    ASSERT_NE(dynamic_cast<CDebugOutputMonitor2*>(monitor.get()), nullptr);
    EXPECT_FALSE(static_cast<CDebugOutputMonitor2*>(monitor.get())->IsAttached());  // no monitor installed

    fs::create_directories(root() / "c" / "logs");
    SetText("ProtocolDir", "C:\\logs");
    Set("Protocol", 2);
    Set("LastFiles", 2);
    // Has to exist before the call, because the rotation happens during creation. Nothing is
    // written afterwards, so the old file is found as .001 and the plain name is free.
    std::ofstream(root() / "c" / "logs" / "a-b-c-d.log") << "old";
    auto file = CreateDebugOutput(kKey, "a/b\\c?d");
    auto* channel = dynamic_cast<CDebugOutputFile*>(file.get());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetFileName(), "C:\\logs\\a-b-c-d.log");
    EXPECT_TRUE(fs::exists(root() / "c" / "logs" / "a-b-c-d.001.log"));
    EXPECT_FALSE(fs::exists(root() / "c" / "logs" / "a-b-c-d.log"));

    Set("Protocol", 3);
    // ProtocolDir still holds C:\logs from above. The line of 79 dashes is written during
    // creation, so the file has content without a Write from the test.
    auto single = CreateDebugOutput(kKey, "one");
    std::ifstream in(root() / "c" / "logs" / "one.log");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find(std::string(79, '-')), std::string::npos);
}

TEST_F(CreateDebugOutputTest, EmptyFolderNeverMeansTheDriveRoot) {
    // The channel creates the log file but no folders, so the default folder must be there first.
    fs::create_directories(root() / "c" / "Windows" / "Temp");
    Set("Protocol", 3);
    auto file = CreateDebugOutput(kKey, "CARDSVC-UI");
    auto* channel = dynamic_cast<CDebugOutputFile*>(file.get());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetFileName(), "C:\\Windows\\Temp\\CARDSVC-UI.log");
    file->WriteText("Init - Start");
    EXPECT_TRUE(fs::exists(root() / "c" / "Windows" / "Temp" / "CARDSVC-UI.log"));
    EXPECT_FALSE(fs::exists(root() / "c" / "CARDSVC-UI.log"));
}

}  // namespace
