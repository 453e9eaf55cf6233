// The port dialog across processes: a CT-API program loads the reader library by name and shows
// the dialog while this process installs another reader, which the boxes list after the defaults
// button; another local user sees the notice and changes nothing; without a desktop the export
// gives 0 and writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/system/registry_values.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/language_files.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using registry_values::Root;
using testing_support::ChildProcess;
using testing_support::Eventually;

constexpr const char* kReaderKey = "Software\\VARNOX\\Kavira Base Components\\Reader\\";
constexpr const char* kPortsKey = "Software\\VARNOX\\Kavira Base Components\\Ports";

std::string Port(int n) { return registry_values::GetText(Root::Machine, kPortsKey, "Port" + std::to_string(n), "-"); }

class PortDialogProcesses : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root())));
        // Two lines, so that the user ports are the registry's (one line alone sets them).
        Install("Kavira KB");
        Install("Kavira USB", 1);
    }
    static void Install(const std::string& line, DWORD maxCount = 0) {
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kReaderKey + line, "Installed", 1));
        if (maxCount != 0) {
            ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kReaderKey + line, "MaxCount", maxCount));
        }
    }
};

TEST_F(PortDialogProcesses, TheDefaultsButtonListsAReaderInstalledMeanwhile) {
    const fs::path sync = root() / "sync";
    fs::create_directories(sync);
    // "keine Zuweisung", the keyboard reader, the USB reader and the serial reader installed later.
    ChildProcess dialog("port_dialog_worker", {"defaults", sync.string(), "4"});
    ASSERT_TRUE(Eventually([&] { return fs::exists(sync / "open"); })) << "the dialog never opened";
    EXPECT_EQ(Port(1), "0") << "the automatic assignment at the start";
    EXPECT_EQ(Port(3), "");
    Install("Kavira SER");
    fs::create_directories(sync / "installed");
    EXPECT_EQ(dialog.Wait(), 1u);
    EXPECT_EQ(Port(1), "0");
    EXPECT_EQ(Port(2), "2");
    EXPECT_EQ(Port(3), "50") << "the new reader, read from the registry afresh";
}

TEST_F(PortDialogProcesses, AnotherUserSeesTheNoticeAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    ChildProcess dialog("port_dialog_worker", {"--as-uid", std::to_string(users.Uid(0)), "notice"});
    EXPECT_EQ(dialog.Wait(), 0u);
    EXPECT_EQ(Port(1), "-");
    EXPECT_EQ(Port(2), "-");
}

TEST_F(PortDialogProcesses, WithoutADesktopNothingIsShownOrWritten) {
    ChildProcess dialog("port_dialog_worker", {"nodesktop"});
    EXPECT_EQ(dialog.Wait(), 0u);
    EXPECT_EQ(Port(1), "-") << "the automatic assignment belongs to the dialog's start";
}

}  // namespace
