/*
 * Opens the dialog by running the setup with "/d" and works on it from a callback that the test
 * driver calls while it is open. The tests check the rows and their boxes, the column widths, the
 * messages after an update and the title. What was installed, and which message boxes came up, is
 * examined after the run has returned.
 */
#include "sigtools/jvmdeploy/jvm_deploy_ex_dlg.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QTableWidget>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/client/processes/elevated_start.h"
#include "platform/ui/report_ctrl.h"
#include "sigtools/jvmdeploy/jvm_deploy_app.h"
#include "testing/jvmdeploy/java_runtime_fixture.h"
#include "testing/simulated_user.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::Click;
using platform::ui::testing::ClickItemCheck;
using platform::ui::testing::UiTestDriver;

constexpr const char* kTitle = "ZKA Komponenten aktualisieren";

class JvmDeployDialogTest : public JavaRuntimeFixture {
protected:
    // Leaves no replaced starter behind for later tests.
    void TearDown() override { platform::SetElevatedStarter({}); }

    static CReportCtrl& ListOf(CDialog& dialog) {
        return *dynamic_cast<CReportCtrl*>(dialog.GetDlgItem(CJvmDeployExDlg::IDC_LIST_JVM));
    }
    // The row that shows the folder; -1 when none does.
    static int RowOf(CReportCtrl& list, const std::string& folder) {
        // Searches by the text of the path column, because rows follow the registry's order and
        // not the order of the AddRuntime calls.
        for (int row = 0; row < list.GetItemCount(); ++row)
            if (list.GetItemText(row, 2) == folder) return row;
        return -1;
    }
    static int Run(const std::string& commandLine) {
        CJvmDeployApp app;
        return app.RunWithCommandLine(commandLine);
    }
};

TEST_F(JvmDeployDialogTest, ListsTheRuntimesCheckedAndInstallsIntoTheCheckedOnes) {
    AddRuntime("1.8", "C:\\Java\\jre8");
    AddRuntime("1.8.0_301", "C:\\Java\\jre8");
    AddRuntime("17", "C:\\Java\\jre17");
    UiTestDriver ui;
    // The callback has to be set before Run, which returns only after the dialog has closed.
    // References to the test's locals therefore stay valid in it.
    ui.OnNextDialog([&](CDialog& dialog) {
        EXPECT_EQ(dialog.GetWindowText(), std::string(kTitle) + " (elevated)")
            << "the tests' user administers";
        CReportCtrl& list = ListOf(dialog);
        ASSERT_EQ(list.GetColumnCount(), 3);
        EXPECT_EQ(list.GetColumnHeading(2), "Pfad");
        EXPECT_EQ(list.GetColumnWidth(0), 30);
        EXPECT_EQ(list.GetColumnWidth(1), 28);
        EXPECT_EQ(list.GetGridLines(), kReportHorizontalGrid | kReportVerticalGrid);
        EXPECT_EQ(list.GetEmptyText(), "Keine Java VM gefunden");
        // Three registry keys but two rows, since "1.8" and "1.8.0_301" name the same folder.
        ASSERT_EQ(list.GetItemCount(), 2) << "one row per runtime folder";
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(list.GetItemImage(row, 0), 0);
            EXPECT_TRUE(list.GetItemCheck(row, 1));
        }
        const int jre8 = RowOf(list, "C:\\Java\\jre8");
        // RowOf gives -1 for a missing folder, which must not reach the click below.
        ASSERT_GE(jre8, 0);
        // Rows start checked, so one click takes jre8 out of the choice.
        EXPECT_TRUE(ClickItemCheck(dialog, CJvmDeployExDlg::IDC_LIST_JVM, jre8, 1));
        EXPECT_TRUE(Click(dialog, IDOK));
        EXPECT_FALSE(dialog.IsRunning()) << "closed after the update";
    });
    EXPECT_EQ(Run("/d"), 0);
    EXPECT_EQ(ui.DialogsShown(), std::vector<int>{CJvmDeployExDlg::IDD});
    EXPECT_TRUE(HasBridge("C:\\Java\\jre17"));
    EXPECT_FALSE(std::filesystem::exists(Mapped("C:\\Java\\jre8\\bin\\libquillet.so"))) << "unchecked";
    // The closing message is the single box: a failed copy would have added its own.
    ASSERT_EQ(ui.MessageBoxes().size(), 1u);
    EXPECT_EQ(ui.MessageBoxes()[0].text, "ZKA Komponenten erfolgreich aktualisiert!");
    EXPECT_EQ(ui.MessageBoxes()[0].caption, "ZKA Setup");
    EXPECT_EQ(ui.MessageBoxes()[0].type, MB_OK | MB_ICONINFORMATION);
    // The dialog owns this message, unlike the copy error boxes, which are shown without an owner.
    EXPECT_TRUE(ui.MessageBoxes()[0].hasOwner);
}

TEST_F(JvmDeployDialogTest, PathColumnFitsTheList) {
    const std::string longPath =
        "C:\\Program Files\\Eclipse Adoptium\\jdk-17.0.9.9-hotspot-with-a-rather-long-folder-name\\jre";
    // The short path comes first, because the long one stays registered once it has been added.
    for (bool withLongPath : {false, true}) {
        SCOPED_TRACE(withLongPath ? "a path longer than the list" : "short paths");
        AddRuntime("17", "C:\\Java\\jre17");
        if (withLongPath) AddRuntime("17.0.9", longPath);
        UiTestDriver ui;
        ui.OnNextDialog([&](CDialog& dialog) {
            // A picture is saved only if the environment names a folder for it.
            if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
                platform::ui::testing::SaveScreenshot(
                    dialog, std::string(folder) + (withLongPath ? "/jvmdeploy_long.png" : "/jvmdeploy.png"));
            CReportCtrl& list = ListOf(dialog);
            auto* table = static_cast<QTableWidget*>(list.GetWidget());
            // The sum of the three columns is set against the visible width: equal when the path
            // column fills the rest, greater when the long path needs more room.
            const int columns = list.GetColumnWidth(0) + list.GetColumnWidth(1) + list.GetColumnWidth(2);
            if (withLongPath) {
                EXPECT_GT(columns, table->viewport()->width()) << "the list scrolls";
                EXPECT_GT(list.GetColumnWidth(2),
                          QFontMetrics(table->font()).horizontalAdvance(QString::fromStdString(longPath)))
                    << "the path is shown whole";
            } else {
                EXPECT_EQ(columns, table->viewport()->width())
                    << "the path column takes the rest of the list";
            }
            // Cancelling closes the dialog without installing anything.
            Click(dialog, IDCANCEL);
        });
        EXPECT_EQ(Run("/d"), 0);
    }
}

TEST_F(JvmDeployDialogTest, FailuresAreAlwaysShownAndReported) {
    const std::string failed = "Es ist ein Fehler beim Aktualisieren der ZKA Komponenten aufgetreten.";
    AddRuntime("17", "C:\\Java\\jre17");
    // Without bin, the copies into Lib\ext still work and the last one fails, which gives one copy
    // box and the result FALSE.
    std::filesystem::remove(Mapped("C:\\Java\\jre17\\bin"));
    // The closing error message comes on top of the copy boxes: 1 + 1 = 2 for the failed copy, 0 +
    // 1 = 1 when no row is checked and nothing is copied.
    struct Case {
        const char* name;
        bool uncheck;
        std::size_t copyBoxes;
    } cases[] = {
        {"a failed last copy, even with /s", false, 1},
        {"every row unchecked", true, 0},
    };
    for (const Case& c : cases) {
        UiTestDriver ui;
        ui.OnNextDialog([&](CDialog& dialog) {
            if (c.uncheck) ClickItemCheck(dialog, CJvmDeployExDlg::IDC_LIST_JVM, 0, 1);
            Click(dialog, IDOK);
        });
        // "/s" has no effect here, since the setup takes the "/d" path first.
        EXPECT_EQ(Run("/d /s"), 0) << c.name;
        ASSERT_EQ(ui.MessageBoxes().size(), c.copyBoxes + 1) << c.name;
        // The caption tells the two sources apart: "Zka Setup" is the enumerator's copy error,
        // "ZKA Setup" the dialog's own message.
        EXPECT_EQ(ui.MessageBoxes()[0].caption, c.copyBoxes != 0 ? "Zka Setup" : "ZKA Setup") << c.name;
        EXPECT_EQ(ui.MessageBoxes().back().text, failed) << c.name;
        EXPECT_EQ(ui.MessageBoxes().back().type, MB_OK | MB_ICONERROR) << c.name;
    }
}

TEST_F(JvmDeployDialogTest, WithoutRuntimesOnlyCancelIsLeft) {
    UiTestDriver ui;
    ui.OnNextDialog([&](CDialog& dialog) {
        EXPECT_EQ(ListOf(dialog).GetItemCount(), 0);
        EXPECT_FALSE(Click(dialog, IDOK)) << "disabled";
        EXPECT_TRUE(Click(dialog, IDCANCEL));
        EXPECT_FALSE(dialog.IsRunning());
    });
    // The upper-case option works as well, because the setup's parser ignores case.
    EXPECT_EQ(Run("/D"), 0);
    EXPECT_TRUE(ui.MessageBoxes().empty());
    EXPECT_EQ(ui.UnexpectedDialogs(), 0);
}

TEST_F(JvmDeployDialogTest, TitleTellsTheElevation) {
    AddRuntime("17", "C:\\Java\\jre17");
    CRegistry machine(HKEY_LOCAL_MACHINE);
    const char* versionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // Version 6.1 asks an unprivileged user for elevation and finds a privileged one elevated
    // already. Version 10 does not ask, and the unprivileged user is not elevated, so the brackets
    // stay empty.
    struct Case {
        DWORD major, minor;
        bool privileged;
        const char* suffix;
    } cases[] = {
        {6, 1, false, " (not elevated)"},
        {6, 1, true, " (elevated)"},
        {10, 0, false, " ()"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(machine.WriteDword(versionKey, "CurrentMajorVersionNumber", &c.major));
        ASSERT_TRUE(machine.WriteDword(versionKey, "CurrentMinorVersionNumber", &c.minor));
        UiTestDriver ui;
        std::string title;
        // The title is copied out while the dialog exists; after Run there is no dialog left to
        // ask.
        ui.OnNextDialog([&](CDialog& dialog) { title = dialog.GetWindowText(); });
        {
            // Only the unprivileged cases switch the user, and only for the run inside this block.
            std::optional<testing_support::SimulatedUser> user;
            if (!c.privileged) user.emplace(testing_support::kUnprivilegedUid);
            // No elevated start is possible here: the dialog runs unelevated.
            Run("/d");
        }
        EXPECT_EQ(title, std::string(kTitle) + c.suffix);
    }
}

}  // namespace
