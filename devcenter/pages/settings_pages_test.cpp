// The settings and terminal-server pages without a PC/SC service: the desktop-dimming table, the
// session texts and help address, the port page's writing (the test runs as a user who may write
// the machine's settings), and what the Extras and terminal-server pages show when the service
// does not answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "testing/devcenter/pages_test_root.h"
#include "devcenter/pages/prop_page_extra.h"
#include "devcenter/pages/prop_page_port.h"
#include "devcenter/pages/prop_page_pv.h"
#include "devcenter/pages/prop_page_wts.h"
#include "devcenter/updates/online/internet_data.h"
#include "platform/base/scard_error.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
namespace t = platform::ui::testing;
using registry_values::Root;

// The index in the array is the position in the list. The two values outside the table show that
// there is no rounding: 200 lies next to 180, yet gives position 9, the same as 10000.
TEST(PersonalSettingsTest, DimmingTableMapsBothWaysAndAnUnknownValueToTheLastPosition) {
    const int values[] = {0, 1, 100, 180, 350, 500, 700, 1000, 3000, 10000};
    for (int position = 0; position < 10; ++position) {
        EXPECT_EQ(DimDesktopValueOfPosition(position), values[position]);
        EXPECT_EQ(DimDesktopPositionOfValue(values[position]), position);
    }
    EXPECT_EQ(DimDesktopPositionOfValue(200), 9);
    EXPECT_EQ(DimDesktopPositionOfValue(-1), 9);
}

// The session name passed is "Console" in each case, which is why the remote types show it as
// protocol too. The two virtual machines have their own name added after a slash.
TEST(TerminalServerTest, SessionTextsAndTheHelpAddress) {
    struct Case {
        int type;
        const char* type_text;
        const char* protocol;
    } cases[] = {
        {SESSION_CONSOLE, "Console", "Console"},
        {SESSION_RDP, "Windows Terminal Server", "Console"},
        {SESSION_ICA, "Citrix Presentation Server", "Console"},
        {SESSION_VMWARE, "VM Ware", "Console/VM Ware"},
        {SESSION_VIRTUAL_PC, "Virtual PC", "Console/Virtual PC"},
        {SESSION_OTHER, "other/Console", "Console"},
    };
    for (const Case& c : cases) {
        const WtsSessionTexts texts = DescribeSession(c.type, "Console");
        EXPECT_EQ(texts.type, c.type_text) << c.type;
        EXPECT_EQ(texts.protocol, c.protocol) << c.type;
    }
    // The system's text goes into the query encoded: it cannot add parameters of its own.
    EXPECT_EQ(WtsHelpUrl("https://help.example", 0x8010001D, "no service & more", "DE"),
              "https://help.example/vrnx_support/wts_scard.php?scard_status=0x8010001D"
              "&scard_desc=no%20service%20%26%20more&lang=DE");
}

// A page alone in a sheet of the test's root, with English texts and no PC/SC service.
class SettingsPageTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        PrepareEnglishPagesRoot(root(), false);
        // Replaces the launcher by one that opens nothing, notes the last argument (the address)
        // and reports success.
        previous_ = platform::SetShellLauncher([this](const std::vector<std::string>& argv) {
            opened_.push_back(argv.back());
            return true;
        });
    }
    // The launcher set above captures this fixture, so it has to be replaced before the fixture is
    // destroyed.
    void TearDown() override { platform::SetShellLauncher(previous_); }

    // Runs `page` in a sheet; `script` acts on it while it is shown.
    void Show(CPropertyPage& page, const std::function<void(CPropertyPage&)>& script) {
        CPropertySheet sheet("Page");
        sheet.AddPage(&page);
        // The script is registered first because DoModal does not return until the sheet closes.
        // An ASSERT that fails in a script leaves only the script, so Cancel is still clicked and
        // the test cannot hang there.
        ui_.OnNextDialog([&](CDialog&) {
            script(page);
            t::Click(sheet, IDCANCEL);
        });
        sheet.DoModal();
    }
    // The id must name a combo box of the dialog: the result of the cast is used unchecked, as it
    // is in the two label helpers below.
    static CComboBox& Box(CDialog& d, int id) { return *dynamic_cast<CComboBox*>(d.GetDlgItem(id)); }
    static bool IsLink(CDialog& d, int id) { return dynamic_cast<CLabel*>(d.GetDlgItem(id))->IsLink() != FALSE; }
    static std::string ToolTip(CDialog& d, int id) { return dynamic_cast<CLabel*>(d.GetDlgItem(id))->GetToolTip(); }

    platform::ShellLauncher previous_;
    // One entry for each launch, in order.
    std::vector<std::string> opened_;
    t::UiTestDriver ui_;
};

class PortPageTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // Two lines, so that the user ports are the registry's: the keyboard reader and one USB reader.
        for (const char* line : {"Kavira KB", "Kavira USB"})
            ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kReaderKey + std::string(line), "Installed", 1));
        // Limits the USB line to one reader; with the keyboard reader that makes the two readers
        // the tests count on.
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kReaderKey + std::string("Kavira USB"), "MaxCount", 1));
    }
    static std::string Port(int n) {
        // The "-" is returned when the value does not exist, so a test can tell a port that was
        // never written from one that was.
        return registry_values::GetText(Root::Machine, CReaderPortMgr::kPortsKey, "Port" + std::to_string(n), "-");
    }
    // The reader ids the first box offers after "no reader".
    static std::vector<DWORD> Readers(CDialog& d) {
        std::vector<DWORD> ids;
        CComboBox& box = Box(d, IDC_PORT_BOX_1);
        // Starts at 1 because entry 0 is "(no reader)".
        for (int i = 1; i < box.GetCount(); ++i) ids.push_back(static_cast<DWORD>(box.GetItemData(i)));
        return ids;
    }
    static constexpr const char* kReaderKey = "Software\\VARNOX\\Kavira Base Components\\Reader\\";
};

// Covers two rounds of Apply on one page: a refused one that must leave the registry untouched,
// then an accepted one. The message boxes are counted over both rounds, so 2 after the first
// becomes 3 after the second.
TEST_F(PortPageTest, ApplyAsksForEachReaderLeftWithoutAPortAndAnyNoWritesNothing) {
    CPropPagePort page;
    std::vector<DWORD> readers;
    Show(page, [&](CPropertyPage& p) {
        readers = Readers(p);
        ASSERT_EQ(readers.size(), 2u) << "the keyboard reader and the USB reader";
        EXPECT_EQ(Box(p, IDC_PORT_BOX_1).GetLBText(0), "(no reader)");
        EXPECT_TRUE(IsLink(p, IDC_PORT_APPLY));
        EXPECT_EQ(ToolTip(p, IDC_PORT_APPLY), "Saves the assignment");
        EXPECT_EQ(ToolTip(p, IDC_PORT_DEFAULTS), "Assigns the ports to the installed readers in order");
        // Both readers on no port: two questions, the second answered No.
        for (int n = 0; n < CPropPagePort::kPorts; ++n) ASSERT_TRUE(t::ChooseComboItem(p, IDC_PORT_BOX_1 + n, 0));
        EXPECT_TRUE(page.IsChanged());
        // The answers are queued before the click, since the boxes open and close while Click is
        // running. They are used in order, Yes for the first reader and No for the second.
        ui_.AnswerNextMessageBox(IDYES);
        ui_.AnswerNextMessageBox(IDNO);
        EXPECT_TRUE(t::Click(p, IDC_PORT_APPLY));
        EXPECT_EQ(ui_.MessageBoxes().size(), 2u);
        EXPECT_EQ(Port(1), "-") << "a No writes nothing";
        // The refused save also ends the changed state, although nothing was written.
        EXPECT_FALSE(page.IsChanged());
        // The same reader in two boxes, the other in none, that one question answered Yes: all written.
        ASSERT_TRUE(t::ChooseComboItem(p, IDC_PORT_BOX_1, 1));
        // Boxes 1 and 3 now hold the first reader and the second reader has no port. Sharing a
        // reader raises no question of its own, so one answer is enough.
        ASSERT_TRUE(t::ChooseComboItem(p, IDC_PORT_BOX_1 + 2, 1));
        ui_.AnswerNextMessageBox(IDYES);
        EXPECT_TRUE(t::Click(p, IDC_PORT_APPLY));
        EXPECT_EQ(ui_.MessageBoxes().size(), 3u);
        // The question must name the reader left out, here the second one.
        EXPECT_NE(ui_.MessageBoxes().back().text.find(CReaderPortMgr::GetDefaultDisplayName(
                      static_cast<ReaderId>(readers[1]))),
                  std::string::npos);
        EXPECT_EQ(Box(p, IDC_PORT_BOX_1 + 2).GetCurSel(), 1) << "filled again from what was written";
    });
    // Read after the sheet has closed, which is why the reader ids are kept in a variable outside
    // the script.
    EXPECT_EQ(Port(1), std::to_string(readers[0]));
    EXPECT_EQ(Port(2), "");
    EXPECT_EQ(Port(3), std::to_string(readers[0]));
    EXPECT_EQ(Port(4), "");
}

// The defaults button writes at once, without Apply. Port 1 gets the first reader and port 2 the
// second, whose list index is 2 because entry 0 is "(no reader)".
TEST_F(PortPageTest, DefaultsAssignInOrderAndLeavingAChangedPageAsks) {
    CPropPagePort page;
    Show(page, [&](CPropertyPage& p) {
        EXPECT_TRUE(t::Click(p, IDC_PORT_DEFAULTS));
        const std::vector<DWORD> readers = Readers(p);
        EXPECT_EQ(Port(1), std::to_string(readers[0]));
        EXPECT_EQ(Port(2), std::to_string(readers[1]));
        EXPECT_EQ(Box(p, IDC_PORT_BOX_1 + 1).GetCurSel(), 2);
        // Port 2 emptied and the page left: the question, Yes, then the reader's question, Yes.
        ASSERT_TRUE(t::ChooseComboItem(p, IDC_PORT_BOX_1 + 1, 0));
        // Two answers for two different questions: whether to save the change, then whether the
        // second reader may stay without a port.
        ui_.AnswerNextMessageBox(IDYES);
        ui_.AnswerNextMessageBox(IDYES);
        // Called directly to stand for leaving the page; TRUE means that the page lets the user
        // go.
        EXPECT_TRUE(page.OnKillActive());
        // As the first box of the whole test, it also shows that the defaults button asked
        // nothing.
        EXPECT_EQ(ui_.MessageBoxes().front().text, "The port assignment was changed. Save it?");
        EXPECT_EQ(Port(2), "");
    });
}

TEST_F(SettingsPageTest, WithoutTheServiceTheExtrasPageChangesNothingAndSaysNothingIsStored) {
    const fs::path config = root() / "config";
    // Points the configuration folder into the test's root for the length of this test, so the
    // user's own settings are not touched.
    testing_support::ScopedEnv home("XDG_CONFIG_HOME", config.c_str());
    // Credentials in use, saved once and deleted since.
    CInternetData data;
    data.m_strUser = "someone";
    data.m_strPassword = "secret";
    // Saving and then deleting leaves the user name and password in use in memory but not on disk.
    // The page has to go by what is stored.
    ASSERT_TRUE(data.Save()) << data.GetProblem();
    ASSERT_TRUE(data.DeleteCredentials());
    CPropPageExtra page;
    Show(page, [&](CPropertyPage& p) {
        EXPECT_FALSE(p.GetDlgItem(IDC_EXTRA_LANGUAGE)->IsWindowEnabled());
        EXPECT_FALSE(p.GetDlgItem(IDC_EXTRA_CTX_NAMES)->IsWindowEnabled());
        EXPECT_EQ(Box(p, IDC_EXTRA_LANGUAGE).GetLBText(Box(p, IDC_EXTRA_LANGUAGE).GetCurSel()), "English");
        EXPECT_TRUE(p.GetDlgItem(IDC_EXTRA_DELETE)->IsWindowVisible());
        // The label stays visible but is no link, and its tooltip gives the reason.
        EXPECT_FALSE(IsLink(p, IDC_EXTRA_DELETE));
        EXPECT_EQ(ToolTip(p, IDC_EXTRA_DELETE), "Nothing is stored: no user name and no password.");
    });
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

TEST_F(SettingsPageTest, WithoutTheServiceThePersonalSettingsAreDisabled) {
    CPropPagePV page;
    Show(page, [&](CPropertyPage& p) {
        // The four settings stay visible but cannot be changed, while the backlight control is
        // hidden altogether.
        for (const int id : {IDC_PV_KEY_SOUND, IDC_PV_BLIND, IDC_PV_CONTRAST, IDC_PV_DIM_DESKTOP})
            EXPECT_FALSE(p.GetDlgItem(id)->IsWindowEnabled()) << id;
        EXPECT_FALSE(p.GetDlgItem(IDC_PV_BACKLIGHT)->IsWindowVisible());
        EXPECT_TRUE(page.GetHardwareId().empty());
        // The PIN test keeps its link even without the service, so that a click can explain what
        // is wrong.
        EXPECT_TRUE(IsLink(p, IDC_PV_TEST));
        EXPECT_EQ(ToolTip(p, IDC_PV_TEST), "Shows the PIN prompt with the settings made here");
        // The PIN test without a service says so; it does not do nothing.
        ASSERT_TRUE(t::Click(p, IDC_PV_TEST));
    });
    ASSERT_EQ(ui_.MessageBoxes().size(), 1u);
    EXPECT_EQ(ui_.MessageBoxes()[0].text, "The setting could not be sent to the PC/SC service.");
}

TEST_F(SettingsPageTest, TerminalServerPageShowsTheSmartCardFailureAndItsHelp) {
    // Gives the channel text its port number: 7 becomes "(COM7)".
    registry_values::WriteDword(Root::User, "Software\\VARNOX\\Kavira Base Components", "WtsComPort", 7);
    // A machine without the smart-card library.
    const std::string library = CPcScSubSystem::SetLibraryName("NoSuchSmartCardLibrary.dll");
    CPropPageWts page;
    Show(page, [&](CPropertyPage& p) {
        EXPECT_EQ(p.GetDlgItemText(IDC_WTS_CHANNEL), "Not Supported (COM7)");
        EXPECT_EQ(p.GetDlgItemText(IDC_WTS_CPU), COsTypeInfo::GetCpuVendor());
        EXPECT_EQ(page.GetLastPcScError(), static_cast<DWORD>(SCARD_E_NO_SERVICE));
        EXPECT_NE(p.GetDlgItemText(IDC_WTS_PCSC).find(" (0x"), std::string::npos) << p.GetDlgItemText(IDC_WTS_PCSC);
        ASSERT_TRUE(t::Click(p, IDC_WTS_HELP));
    });
    CPcScSubSystem::SetLibraryName(library);
    ASSERT_EQ(opened_.size(), 1u);
    char code[16];
    // Eight hex digits with leading zeros, as in the help address; with "0x" and the end mark that
    // takes 11 of the 16 characters.
    std::snprintf(code, sizeof code, "0x%08X", page.GetLastPcScError());
    // A search from the back limited to position 0 tests whether the address starts with this
    // text. The default server ends in a slash and the one in the address test above does not, yet
    // both must give a single slash before the page's path.
    EXPECT_EQ(opened_[0].rfind(std::string(kDefaultWtsSupportServer) + "vrnx_support/wts_scard.php?scard_status=" + code +
                                   "&scard_desc=",
                               0),
              0u)
        << opened_[0];
    EXPECT_NE(opened_[0].find("&lang=EN"), std::string::npos) << opened_[0];
}

}  // namespace
