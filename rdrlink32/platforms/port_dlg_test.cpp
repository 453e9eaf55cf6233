// The port assignment dialog on fresh roots, driven as a user would: the automatic assignment at
// the start, one reader closing the dialog by itself, the defaults button, "no assignment", the
// readers listed in ReaderId order, no language file, and a caller who may not change anything.
#include "rdrlink32/platforms/port_dlg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/system/registry_values.h"
#include "platform/base/user_identity.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::testing::ChooseComboItem;
using platform::ui::testing::Click;
using platform::ui::testing::UiTestDriver;
using registry_values::Root;

// Ends in a backslash because Install appends the name of the reader line.
constexpr const char* kReaderKey = "Software\\VARNOX\\Kavira Base Components\\Reader\\";
constexpr const char* kPortsKey = "Software\\VARNOX\\Kavira Base Components\\Ports";

// A maxCount of 0 leaves MaxCount unwritten. A failed ASSERT returns from this helper only: the
// test is marked as failed, but its body goes on.
void Install(const std::string& line, DWORD maxCount = 0) {
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kReaderKey + line, "Installed", 1));
    if (maxCount != 0) {
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kReaderKey + line, "MaxCount", maxCount));
    }
}

// The "-" stands for a value that was never written, as opposed to the empty text stored for "no
// assignment". In these tests "0" is the keyboard reader, "1" the parallel-port one, "2" and "3"
// the first and second USB reader, and "50" the serial one.
std::string Port(int n) { return registry_values::GetText(Root::Machine, kPortsKey, "Port" + std::to_string(n), "-"); }
void SetPortText(int n, const std::string& text) {
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, kPortsKey, "Port" + std::to_string(n), text));
}

// Takes the port from 1, so port 1 is IDC_PORT1 itself. A missing box gives an empty list, just as
// a box without entries does.
std::vector<std::string> Entries(CDialog& dialog, int port) {
    auto* box = dynamic_cast<CComboBox*>(dialog.GetDlgItem(CPortDlg::IDC_PORT1 + port - 1));
    std::vector<std::string> texts;
    for (int i = 0; box != nullptr && i < box->GetCount(); ++i) texts.push_back(box->GetLBText(i));
    return texts;
}

// Empty when the box is missing or nothing is selected; "no assignment" is an entry with its own
// text, so the two can be told apart.
std::string Chosen(CDialog& dialog, int port) {
    auto* box = dynamic_cast<CComboBox*>(dialog.GetDlgItem(CPortDlg::IDC_PORT1 + port - 1));
    return box != nullptr && box->GetCurSel() != CB_ERR ? box->GetLBText(box->GetCurSel()) : "";
}

// Copies the language files before each test, so a test that wants none has to remove the file
// itself. Run makes a new dialog every time and keeps the driver's counts for the checks that
// follow.
class PortDlgTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { ASSERT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root()))); }
    // Runs the dialog with the script (none: it must end by itself); its result and what it stored.
    std::pair<int, bool> Run(std::function<void(CDialog&)> script) {
        UiTestDriver driver;
        // Queued before DoModal, which returns only when the dialog has ended; the script must
        // therefore end it, usually by clicking OK.
        if (script) driver.OnNextDialog(std::move(script));
        CPortDlg dialog;
        const int result = dialog.DoModal();
        EXPECT_EQ(driver.UnexpectedDialogs(), 0);
        // Copied out because the driver is gone when Run returns.
        shown_ = driver.DialogsShown().size();
        boxes_ = driver.MessageBoxes().size();
        return {result, dialog.Stored()};
    }
    std::size_t shown_ = 0;
    std::size_t boxes_ = 0;
};

// With a single reader OnInitDialog calls OnOK itself, so there is no script and the driver sees
// no dialog.
TEST_F(PortDlgTest, OneReaderIsStoredWithoutWaitingForTheUser) {
    Install("Kavira USB", 1);
    EXPECT_EQ(Run(nullptr), std::make_pair(IDOK, true));
    EXPECT_EQ(shown_, 0u) << "the dialog ended in its start";
    EXPECT_EQ(Port(1), "2");
    // Empty and not "-": the unused port was written as having no reader.
    EXPECT_EQ(Port(2), "");
}

// Two lines installed, so that the user ports come from the registry (one of the keyboard,
// parallel-port and USB lines alone sets them).
void InstallKeyboardAndUsb() {
    Install("Kavira KB");
    // Two USB readers and the keyboard one make three, so the dialog stays open and one of the
    // four ports remains free.
    Install("Kavira USB", 2);
}

// The preparation is a function, not data, because the case values are built when the tests are
// registered, before a fixture has set up its root.
struct BoxCase {
    const char* what;
    std::function<void()> before;
    std::function<void(CDialog&)> script;
    std::vector<std::string> after;  // Port1 to Port4 once the dialog closed
};

// Found by GoogleTest through the namespace of BoxCase, so it has to stay in the same one;
// failures then show the description.
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.what; }

// Names go by position, so the array must keep the order of the cases below and grow with them.
// The descriptions cannot serve, since test names allow no spaces.
std::string CaseName(const ::testing::TestParamInfo<BoxCase>& info) {
    static const char* const names[] = {"AutomaticAtTheStart", "DefaultsButton", "NoAssignment", "OnlyOkEndsIt"};
    return names[info.index];
}

class PortDlgBoxes : public PortDlgTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(PortDlgBoxes, AssignmentStoredAsTheBoxesSay) {
    const BoxCase& c = GetParam();
    c.before();
    EXPECT_EQ(Run(c.script), std::make_pair(IDOK, true));
    EXPECT_EQ(shown_, 1u);
    // Compared as one list, so a failure shows all four ports together.
    std::vector<std::string> after;
    for (int n = 1; n <= 4; ++n) after.push_back(Port(n));
    EXPECT_EQ(after, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortDlgBoxes,
    ::testing::Values(
        BoxCase{"no user port assigned: the automatic assignment is there at the start", InstallKeyboardAndUsb,
                [](CDialog& d) {
                    // Read while the dialog is still open: the automatic assignment is written at
                    // the start, not by OK.
                    EXPECT_EQ(Port(1), "0");
                    EXPECT_EQ(Port(3), "3");
                    EXPECT_EQ(Chosen(d, 1), "Kavira KB");
                    EXPECT_EQ(Chosen(d, 2), "Kavira pinpad/vinta USB 01");
                    EXPECT_EQ(Chosen(d, 4), "keine Zuweisung");
                    EXPECT_TRUE(Click(d, IDOK));
                },
                {"0", "2", "3", ""}},
        BoxCase{"the defaults button replaces a manual choice at once",
                [] {
                    InstallKeyboardAndUsb();
                    // Ports 1 and 2 get the second and the first USB reader, which differs from
                    // the automatic "0", "2", "3", so the button has something to replace. The
                    // keyboard reader is left without a port, and the start puts it on port 3.
                    SetPortText(1, "3");
                    SetPortText(2, "2");
                },
                [](CDialog& d) {
                    EXPECT_EQ(Chosen(d, 1), "Kavira pinpad/vinta USB 02");
                    EXPECT_EQ(Chosen(d, 3), "Kavira KB") << "a reader without a port gets one";
                    // Port 4 gets entry 1, the keyboard reader, without OK; the refill after the
                    // defaults button must drop this choice.
                    EXPECT_TRUE(ChooseComboItem(d, CPortDlg::IDC_PORT1 + 3, 1));
                    EXPECT_TRUE(Click(d, CPortDlg::IDC_DEFAULTS));
                    EXPECT_EQ(Port(1), "0") << "written before OK";
                    EXPECT_EQ(Chosen(d, 1), "Kavira KB");
                    EXPECT_EQ(Chosen(d, 4), "keine Zuweisung") << "the boxes filled again";
                    EXPECT_TRUE(Click(d, IDOK));
                },
                {"0", "2", "3", ""}},
        BoxCase{"\"no assignment\" stores the empty assignment", InstallKeyboardAndUsb,
                [](CDialog& d) {
                    EXPECT_TRUE(ChooseComboItem(d, CPortDlg::IDC_PORT1 + 1, 0));
                    // Entries are "no assignment", keyboard, first USB, second USB, so entry 2
                    // moves the first USB reader to port 4, after the line above took it off port
                    // 2.
                    EXPECT_TRUE(ChooseComboItem(d, CPortDlg::IDC_PORT1 + 3, 2));
                    EXPECT_TRUE(Click(d, IDOK));
                },
                {"0", "", "3", "2"}},
        BoxCase{"Cancel, Escape and the close box do not end it", InstallKeyboardAndUsb,
                [](CDialog& d) {
                    EXPECT_TRUE(Click(d, IDCANCEL));
                    platform::ui::testing::PressKey(d, VK_ESCAPE);
                    d.SendMessage(WM_CLOSE);
                    EXPECT_TRUE(d.IsRunning());
                    // Needed to end the dialog, as the three attempts before leave it running.
                    EXPECT_TRUE(Click(d, IDOK));
                },
                {"0", "2", "3", ""}}),
    CaseName);

TEST_F(PortDlgTest, ReadersOfEveryLineAreListedInReaderIdOrder) {
    Install("Kavira KB");
    Install("Kavira LPT");
    Install("Kavira USB", 1);
    Install("Kavira SER");
    // Gives the serial reader port 1, though it comes last in the list, to show that a stored
    // choice outranks the order.
    SetPortText(1, "50");
    EXPECT_EQ(Run([](CDialog& d) {
                  const std::vector<std::string> expected{"keine Zuweisung", "Kavira KB", "Kavira pinpad/vinta LPT",
                                                          "Kavira pinpad/vinta USB 01", "Kavira pinpad/vinta SER"};
                  // Every box offers all the readers, including those already assigned to another
                  // port.
                  for (int port = 1; port <= 4; ++port) EXPECT_EQ(Entries(d, port), expected) << port;
                  EXPECT_EQ(d.GetWindowText(), "Schnittstellen Zuweisung ");
                  EXPECT_EQ(d.GetDlgItemText(CPortDlg::IDC_DEFAULTS), "&Standardwerte");
                  EXPECT_FALSE(d.GetDlgItem(CPortDlg::IDC_NO_RIGHTS)->IsWindowVisible());
                  // The serial reader kept port 1; the others got the free ports in ReaderId order.
                  EXPECT_EQ(Chosen(d, 1), "Kavira pinpad/vinta SER");
                  EXPECT_EQ(Chosen(d, 2), "Kavira KB");
                  EXPECT_EQ(Chosen(d, 4), "Kavira pinpad/vinta USB 01");
                  // Pictures are saved only when this variable is set; an ordinary run skips the
                  // step.
                  if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
                      platform::ui::testing::SaveScreenshot(d, std::string(folder) + "/rdrlink32_port_dialog.png");
                  EXPECT_TRUE(Click(d, IDOK));
              }),
              std::make_pair(IDOK, true));
    EXPECT_EQ(Port(1), "50");
    EXPECT_EQ(Port(2), "0");
    EXPECT_EQ(Port(3), "1");
    EXPECT_EQ(Port(4), "2");
}

TEST_F(PortDlgTest, WithoutTheLanguageFileOkChangesNothing) {
    // SetUp has just copied this file; without it the dialog start returns before any assignment
    // or filling.
    fs::remove(root() / "c" / "Windows" / "System32" / "KVSU_DE.lan");
    Install("Kavira USB", 2);
    SetPortText(1, "3");
    EXPECT_EQ(Run([](CDialog& d) {
                  EXPECT_EQ(d.GetWindowText(), "Schnittstellen Zuweisung ");
                  EXPECT_EQ(d.GetDlgItemText(8025),
                            "Sie k\xf6nnen diese Zuordnung jederzeit im Kavira Ger\xe4temanager \xe4ndern.");
                  // With no entries there is no selection, so OnOK skips each port. Stored() is
                  // still true below, because no write failed.
                  EXPECT_TRUE(Entries(d, 1).empty());
                  EXPECT_TRUE(Click(d, IDOK));
              }),
              std::make_pair(IDOK, true));
    EXPECT_EQ(Port(1), "3");
    EXPECT_EQ(Port(2), "-") << "no automatic assignment either";
}

TEST_F(PortDlgTest, ACallerWhoMayNotChangeItSeesItAndStoresNothing) {
    InstallKeyboardAndUsb();
    // Played in this process: the dialog asks who the caller is, and writes nothing for others.
    platform::SetSimulatedUserId(platform::CurrentUserId() + 54321);
    const auto result = Run([](CDialog& d) {
        EXPECT_TRUE(d.GetDlgItem(CPortDlg::IDC_NO_RIGHTS)->IsWindowVisible());
        EXPECT_EQ(d.GetDlgItemText(CPortDlg::IDC_NO_RIGHTS),
                  "Nur ein Administrator kann die Zuweisung der Schnittstellen \xe4ndern.");
        // The box and the button are disabled, so the driver's actions on them must fail.
        EXPECT_FALSE(ChooseComboItem(d, CPortDlg::IDC_PORT1, 1));
        EXPECT_FALSE(Click(d, CPortDlg::IDC_DEFAULTS));
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            platform::ui::testing::SaveScreenshot(d, std::string(folder) + "/rdrlink32_port_dialog_no_rights.png");
        EXPECT_EQ(Chosen(d, 1), "keine Zuweisung");
        EXPECT_TRUE(Click(d, IDOK));
    });
    // Reset before the checks, so the simulated ID does not carry over into later tests.
    platform::SetSimulatedUserId(std::nullopt);
    EXPECT_EQ(result, std::make_pair(IDOK, false));
    // Still "-": not even an empty assignment was written.
    EXPECT_EQ(Port(1), "-");
}

}  // namespace
