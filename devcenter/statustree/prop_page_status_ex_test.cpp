// The Status page over crafted answers of the PC/SC service (a scripted CT-API library) and the
// smart-card API (a scripted library): the tree of a pinpad with a display, a reader with a module
// store and a reader still being connected against its golden text, outside text shown as text;
// the menu entries send their requests; the poll rebuilds only when the signature changes, on the
// test clock; a refresh inside a build is refused; an ordinary user sees the machine's
// entries disabled; the items' captions and images by their rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "testing/devcenter/pages_test_root.h"
#include "devcenter/statustree/prop_page_status_ex.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"
#include "platform/base/console_user.h"
#include "platform/base/user_identity.h"
#include "platform/ui/menu.h"
#include "platform/ui/messages.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"
#include "testing/fake_winscard.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace t = platform::ui::testing;
using registry_values::Root;

const std::string kDecl = CXmlFile::kDeclaration;

std::string Child(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

// A pinpad with a display (class 5), a reader with a module store (class 6, back-light) and a
// reader the service is still connecting (CONNECTED 1). The pinpad's name carries markup.
std::string Pinpad(const std::string& device = "Pinpad 52") {
    return "<READER ID=\"2\">" + Child("READER_TYPE", "2") + Child("READER_PT_ID", "5") +
           Child("READER_NAME", "Kavira pinpad &lt;b&gt;(a)&lt;/b&gt; USB 01") + Child("READER_ID", "XAVRNTPX  V4.00") +
           Child("READER_HW_ID", "TPX") + Child("CONNECTED", "2") + Child("VERSION_FIRMWARE", "4.0.3") +
           Child("VERSION_DRIVER", "1.0.0") + Child("BUZZER", "-1") + Child("DISPLAY_TIMEOUT", "90") +
           Child("TPX_SERNUM", "00000002") + Child("TPX_ACTIVE_MOD", "2") + Child("CARD_ATR", "") +
           Child("CTAPI_PID", "4711") + Child("CTAPI_TID", "12") + Child("CTAPI_APP", "banking &lt;i&gt;") +
           Child("TIMESTAMP_CTAPI_MGR", "0") + Child("TIMESTAMP_CARD_MGR", "0") +
           Child("TIMESTAMP_REQUEST_MGR", "0") + Child("PCSC_DEV", device) + "</READER>";
}

std::string Store() {
    std::string module = "<MODULE>" + Child("MOD_CONT_MASK", "0x3") + Child("MOD_STATE", "0x1") +
                         Child("MOD_ID", "0x1000010") + Child("MOD_VARIANT", "0x2") + Child("MOD_BASE_ADR", "0x8000") +
                         Child("MOD_VERSION", "0x21") + Child("MOD_REVISION", "7") +
                         Child("MOD_NAME", "53 45 43 4F 44 45 52") + "</MODULE>";
    return "<READER ID=\"3\">" + Child("READER_TYPE", "3") + Child("READER_PT_ID", "6") +
           Child("READER_NAME", "Kavira vinta (a) USB 02") + Child("READER_ID", "XAVRNTRXDSV5.02") +
           Child("READER_HW_ID", "TRX") + Child("CONNECTED", "2") + Child("VERSION_FIRMWARE", "5.2.40") +
           Child("VERSION_DRIVER", "1.0.0") + Child("BUZZER", "1") + Child("DISPLAY_TIMEOUT", "0") +
           Child("TRX_SERNUM", "00000003") + Child("TRX_HW_MASK", std::to_string(0x40000)) +
           Child("CARD_ATR", "3B 00") + Child("PCSC_DEV", "Store 53") + "<MODULES>" + module + "</MODULES></READER>";
}

std::string Connecting() {
    return "<READER ID=\"4\">" + Child("READER_TYPE", "4") + Child("READER_PT_ID", "6") +
           Child("READER_NAME", "Kavira vinta (a) USB 03") + Child("CONNECTED", "1") + "</READER>";
}

class StatusPageTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        PrepareEnglishPagesRoot(root(), false);
        previousCtApi_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll");
        previousScard_ = CPcScSubSystem::SetLibraryName("fakewinscard.dll");
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb), "Installed", 1));
        ASSERT_TRUE(CEditionDataMgr::SetSilentModulUpdate(0));
        platform::SetClock(&clock_);
        Serve("7");
        winscard_.AddGroup("Kavira <b>group</b>");
        winscard_.AddReader("Reader <i>one</i> & two", 0);
    }
    void TearDown() override {
        platform::SetClock(nullptr);
        platform::SetSimulatedUserId(std::nullopt);
        CPcScReaderMgr::SetLibraryName(previousCtApi_);
        CPcScSubSystem::SetLibraryName(previousScard_);
    }

    // The service's answers (in place of those scripted before), with `pnp` as its PnP id and
    // `pinpadDevice` as the pinpad's PC/SC device.
    void Serve(const std::string& pnp, const std::string& pinpadDevice = "Pinpad 52") {
        ctapi_.Reset();
        std::string list = kDecl + "<CONNECTED_READERS PNP=\"" + pnp + "\" TC=\"4\" SID=\"\">";
        for (const auto& [id, reader] : {std::pair{2, Pinpad(pinpadDevice)}, std::pair{3, Store()}, std::pair{4, Connecting()}}) {
            list += "<READER ID=\"" + std::to_string(id) + "\"/>";
            ctapi_.InfoFor("GET_CONNECTED_READERS", "<READER_TYPE>" + std::to_string(id) + "</READER_TYPE>", 0,
                           kDecl + "<CONNECTED_READERS PNP=\"" + pnp + "\" TC=\"4\" SID=\"\">" + reader +
                               "</CONNECTED_READERS>");
        }
        ctapi_.Info("GET_CONNECTED_READERS", 0, list + "</CONNECTED_READERS>");
        ctapi_.Info("GET_PNP_ID", 0, kDecl + "<CONNECTED_READERS PNP=\"" + pnp + "\"/>");
        ctapi_.Info("GET_SYS_CONFIG", 0,
                    kDecl + "<SYS_CONFIG>" + Child("WIN_ENABLE_SC_PNP", "1") + Child("SUPPORT_PCSC", "1") +
                        Child("OPT_NO_PROCCESS_LIST", "0") + "</SYS_CONFIG>");
        ctapi_.Info("GET_WINSCARD_PROCESS_LIST", 0,
                    kDecl + "<SYS_CONFIG><WINSCARD_LOADED><PROCCESS PID=\"31\" EXE=\"/opt/&lt;b&gt;app\"/>"
                            "</WINSCARD_LOADED></SYS_CONFIG>");
        ctapi_.Info("CT_GET_DISPLAY_CONTRAST", 0, kDecl + "<SYS_CONFIG>" + Child("DISPLAY_CONTRAST", "4") + "</SYS_CONFIG>");
        for (const char* change : {"CT_SET_DISPLAY_CONTRAST", "CT_SET_DISPLAY_BACKLIGHT", "SET_PARAM_READER_BUZZER",
                                   "SET_PARAM_DISPLAY_TIMEOUT"})
            ctapi_.Info(change, 0, "OK");
        ctapi_.Info("CT_GET_DISPLAY_BACKLIGHT", 0,
                    kDecl + "<SYS_CONFIG>" + Child("DISPLAY_BACKLIGHT", "2") + "</SYS_CONFIG>");
    }

    // Shows the page in a sheet and runs `script` once its first build is done (on the test clock).
    void WithPage(const std::function<void(CDialog&, CPropPageStatusEx&)>& script) {
        CPropPageStatusEx page;
        WithPage(page, script);
    }
    void WithPage(CPropPageStatusEx& page, const std::function<void(CDialog&, CPropPageStatusEx&)>& script) {
        CPropertySheet sheet("Status");
        sheet.AddPage(&page);
        ui_.OnNextDialog([&](CDialog& d) {
            for (int i = 0; i < 50 && page.BuildsDone() == 0; ++i) {
                clock_.Advance(100);
                platform::ui::PumpWaitingMessages();
            }
            ASSERT_EQ(page.BuildsDone(), 1);
            script(d, page);
        });
        sheet.DoModal();
    }

    HTREEITEM Find(const CTreeCtrl& tree, HTREEITEM node, const std::string& prefix) {
        for (; node != nullptr; node = tree.GetNextSiblingItem(node)) {
            if (tree.GetItemText(node).rfind(prefix, 0) == 0) return node;
            if (HTREEITEM found = Find(tree, tree.GetChildItem(node), prefix)) return found;
        }
        return nullptr;
    }

    // Right-clicks the node, chooses `command`; the menu's texts.
    std::vector<std::string> Choose(CPropPageStatusEx& page, const std::string& prefix, UINT command) {
        const CTreeCtrl& tree = *page.GetTree();
        HTREEITEM node = Find(tree, tree.GetRootItem(), prefix);
        EXPECT_NE(node, nullptr) << prefix;
        const std::size_t shown = ui_.PopupMenus().size();
        ui_.ChooseNextPopupItem(command);
        EXPECT_TRUE(t::RightClickTreeItem(page, IDC_STATUSEX_TREE, node));
        return ui_.PopupMenus().size() > shown ? ui_.PopupMenus().back() : std::vector<std::string>{};
    }

    // Whether a request with that name went to the service with `body` in its text.
    bool Sent(const std::string& request, const std::string& body) const {
        const std::string log = ctapi_.LogText();
        for (auto at = log.find("CT_info " + request + " "); at != std::string::npos;
             at = log.find("CT_info " + request + " ", at + 1)) {
            const auto end = log.find("CT_info ", at + 1);
            if (log.substr(at, end == std::string::npos ? std::string::npos : end - at).find(body) != std::string::npos)
                return true;
        }
        return false;
    }

    testing_support::FakeClock clock_;
    testing_support::FakeCtapi ctapi_;
    testing_support::FakeWinScard winscard_;
    t::UiTestDriver ui_;
    std::string previousCtApi_, previousScard_;
};

const char kGolden[] =
    "[0] Local computer\n"
    "  [15] Kavira card readers\n"
    "    [15] Kavira pinpad <b>(a)</b> USB 01\n"
    "      [17] ID: <XAVRNTPX  V4.00>\n"
    "      [17] Firmware 4.0.3, driver 1.0.0\n"
    "      [17] Ports:  1,  52\n"
    "      [17] Serial number: 00000002\n"
    "      [17] Display time-out: 1 minute\n"
    "      [17] ATR: no card\n"
    "      [13] CT-API access\n"
    "        [17] PID: 4711\n"
    "        [17] TID: 12\n"
    "        [17] Application: banking <i>\n"
    "      [18] TS1: hh:mm:ss\n"
    "      [18] TS2: hh:mm:ss\n"
    "      [18] TS3: hh:mm:ss\n"
    "      [17] Max. Lock Mode <0x80100009 - The specified reader name is not recognized.>\n"
    "    [15] Kavira vinta (a) USB 02\n"
    "      [17] ID: <XAVRNTRXDSV5.02>\n"
    "      [17] Firmware 5.2.40, driver 1.0.0\n"
    "      [17] Ports:  2,  53\n"
    "      [17] Serial number: 00000003\n"
    "      [17] Buzzer: on\n"
    "      [17] Display time-out: off\n"
    "      [19] Reader applications\n"
    "        [18] SECODER\n"
    "          [20] Mask: 0x00000003\n"
    "          [20] Status: 0x00000001\n"
    "          [20] ID: 0x01000010\n"
    "          [20] Variant: 0x00000002\n"
    "          [20] Base: 0x00008000\n"
    "          [20] Version: 2.1.7\n"
    "      [17] Display contrast: high\n"
    "      [17] Display backlight: medium\n"
    "      [17] ATR: 3B 00\n"
    "      [13] CT-API access\n"
    "        [17] PID: no CT-API application\n"
    "        [17] TID: no CT-API application\n"
    "        [17] Application: none\n"
    "      [18] TS1: hh:mm:ss\n"
    "      [18] TS2: hh:mm:ss\n"
    "      [18] TS3: hh:mm:ss\n"
    "      [17] Max. Lock Mode <0x80100009 - The specified reader name is not recognized.>\n"
    "    [16] Reader being connected\n"
    "      [7] The PC/SC service is still setting up this reader.\n"
    "  [12] Services\n"
    "    [1] Smart-card service\n"
    "    [3] Kavira PC/SC service\n"
    "  [5] Programs using the smart-card library\n"
    "    [5] PID: 31 - </opt/<b>app>\n"
    "  [15] PC/SC Reader Groups\n"
    "    [15] Kavira <b>group</b>\n"
    "      [15] Reader <i>one</i> & two\n";

TEST_F(StatusPageTest, TreeOfCraftedAnswersMatchesGoldenWithOutsideTextAsText) {
    WithPage([&](CDialog& d, CPropPageStatusEx& page) {
        // The time stamps show local time, which depends on the machine's zone.
        const std::string tree = std::regex_replace(StatusTreeText(*page.GetTree()),
                                                    std::regex("(TS[123]): \\d\\d:\\d\\d:\\d\\d"), "$1: hh:mm:ss");
        EXPECT_EQ(tree, kGolden);
        EXPECT_EQ(page.GetSignature(), "7");
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(d, std::string(folder) + "/status_tree_crafted.png");
        // A reader still being connected offers nothing.
        EXPECT_TRUE(Choose(page, "Reader being connected", 0).empty());
    });
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

TEST_F(StatusPageTest, MenuEntriesSendTheirRequestsAndRefreshTheCaption) {
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        const CTreeCtrl& tree = *page.GetTree();
        EXPECT_EQ(Choose(page, "Buzzer:", kCmdBuzzerOff), (std::vector<std::string>{"Off", "On"}));
        EXPECT_TRUE(Sent("SET_PARAM_READER_BUZZER", "<BUZZER>0</BUZZER>"));
        EXPECT_NE(Find(tree, tree.GetRootItem(), "Buzzer: off"), nullptr);

        // 90 s shows one minute and checks the one-minute entry; the 2-minute entry sends 120 s.
        EXPECT_EQ(Choose(page, "Display time-out: 1", kCmdDisplayTimeout0 + 2),
                  (std::vector<std::string>{"Off", "1 minute", "2 minutes", "4 minutes"}));
        EXPECT_TRUE(Sent("SET_PARAM_DISPLAY_TIMEOUT", "<DISPLAY_TIMEOUT>120</DISPLAY_TIMEOUT>"));
        EXPECT_NE(Find(tree, tree.GetRootItem(), "Display time-out: 2 minutes"), nullptr);

        EXPECT_EQ(Choose(page, "Display contrast:", kCmdContrast0 + 6).size(), 7u);
        EXPECT_TRUE(Sent("CT_SET_DISPLAY_CONTRAST", "<DISPLAY_CONTRAST>6</DISPLAY_CONTRAST>"));
        EXPECT_EQ(Choose(page, "Display backlight:", kCmdBacklight0 + 5).size(), 6u);
        EXPECT_TRUE(Sent("CT_SET_DISPLAY_BACKLIGHT", "<DISPLAY_BACKLIGHT>5</DISPLAY_BACKLIGHT>"));

        // A refused level change shows the error box.
        ctapi_.Force("CT_info", -1);
        Choose(page, "Display contrast:", kCmdContrast0 + 2);
        ctapi_.Force("CT_info", 0);

        // The firmware entry of a reader opens the hardware update wizard for it at the package page.
        ReaderId wizardReader = eReaderTypeNone;
        DWORD buttons = ~0u;
        ui_.OnNextDialog([&](CDialog& wizard) {
            auto& sheet = dynamic_cast<CPropSheetHwWzUpd&>(wizard);
            EXPECT_EQ(sheet.GetActivePage()->GetTemplateId(), IDD_PP_WZHW0);
            wizardReader = sheet.Component().m_nReaderId;
            buttons = sheet.GetWizardButtons();
        });
        const auto menu = Choose(page, "Kavira vinta (a) USB 02", kCmdUpdateFirmware);
        EXPECT_EQ(menu.back(), "Update firmware ...");
        EXPECT_EQ(wizardReader, 3);
        EXPECT_EQ(buttons, 0u) << "no package chosen yet";
    });
    ASSERT_EQ(ui_.MessageBoxes().size(), 1u);
    EXPECT_EQ(ui_.MessageBoxes()[0].text, "The command failed. Error 1014: SetDisplayContrast");
}

// A right-clicked node's menu opens where the pointer is, on the screen, whichever node it is; the
// menu is the one of the node under the pointer.
TEST_F(StatusPageTest, ContextMenuOpensAtThePointer) {
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        CTreeCtrl& tree = *page.GetTree();
        for (const char* prefix : {"Buzzer:", "Display contrast:", "Kavira vinta (a) USB 02"}) {
            HTREEITEM node = Find(tree, tree.GetRootItem(), prefix);
            ASSERT_NE(node, nullptr) << prefix;
            const std::size_t shown = ui_.PopupMenuPoints().size();
            ASSERT_TRUE(t::RightClickTreeItem(page, IDC_STATUSEX_TREE, node)) << prefix;
            ASSERT_EQ(ui_.PopupMenuPoints().size(), shown + 1) << prefix;
            // The test's click is at the middle of the item's label.
            CRect row;
            ASSERT_TRUE(tree.GetItemRect(node, &row, TRUE));
            CPoint pointer{(row.left + row.right) / 2, (row.top + row.bottom) / 2};
            tree.ClientToScreen(&pointer);
            const CPoint at = ui_.PopupMenuPoints().back();
            EXPECT_LE(std::abs(at.x - pointer.x), 1) << prefix;
            EXPECT_LE(std::abs(at.y - pointer.y), 1) << prefix;
            CPoint back = at;
            tree.ScreenToClient(&back);
            EXPECT_EQ(tree.HitTest(back), node) << prefix;
        }
    });
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

TEST_F(StatusPageTest, PollRebuildsOnlyWhenTheSignatureChanges) {
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        auto look = [&] {
            clock_.Advance(CPropPageStatusEx::kLookMs);
            platform::ui::PumpWaitingMessages();
        };
        look();
        look();
        EXPECT_EQ(page.BuildsDone(), 1);
        Serve("8");  // a reader came or went
        look();
        EXPECT_EQ(page.BuildsDone(), 2);
        EXPECT_EQ(page.GetSignature(), "8");
        look();
        EXPECT_EQ(page.BuildsDone(), 2);
    });
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

// The service lists a reader before it has opened its PC/SC device: the tree cannot probe the
// reader's lock mode then, and is built again at the next looks until the reader has its device name
// (the signature does not change for it), a few looks at most.
TEST_F(StatusPageTest, ReaderWithoutItsDeviceNameIsLookedAtAgainAFewTimes) {
    winscard_.AddReader("Pinpad 52", SCARD_STATE_EMPTY);
    const auto lockMode = [](CPropPageStatusEx& page) {
        const std::string tree = StatusTreeText(*page.GetTree());
        const auto at = tree.find("Max. Lock Mode");
        return at == std::string::npos ? std::string() : tree.substr(at, tree.find('\n', at) - at);
    };
    const auto look = [&] {
        clock_.Advance(CPropPageStatusEx::kLookMs);
        platform::ui::PumpWaitingMessages();
    };
    Serve("7", "");
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        EXPECT_EQ(lockMode(page), "Max. Lock Mode <0x80100009 - The specified reader name is not recognized.>");
        look();
        EXPECT_EQ(page.BuildsDone(), 2);
        Serve("7");  // the service opened the device
        look();
        EXPECT_EQ(page.BuildsDone(), 3);
        EXPECT_EQ(lockMode(page), "Max. Lock Mode <Direct>");
        look();
        EXPECT_EQ(page.BuildsDone(), 3);
    });
    // A device name that never comes: a few more builds, then the page waits for the signature again.
    Serve("7", "");
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        for (int i = 0; i < CPropPageStatusEx::kNamelessReaderLooks + 3; ++i) look();
        EXPECT_EQ(page.BuildsDone(), 1 + CPropPageStatusEx::kNamelessReaderLooks);
        Serve("8", "");  // a reader came or went: a new round
        look();
        look();
        EXPECT_EQ(page.BuildsDone(), 3 + CPropPageStatusEx::kNamelessReaderLooks);
    });
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

// A page whose test timer asks for a refresh while a build dispatches its messages.
class RefreshDuringBuildPage : public CPropPageStatusEx {
public:
    static constexpr UINT_PTR kTestTimer = 77;
    std::vector<LRESULT> nested;

protected:
    void OnTimer(UINT_PTR id) override {
        if (id != kTestTimer) return CPropPageStatusEx::OnTimer(id);
        KillTimer(kTestTimer);
        nested.push_back(SendMessage(WM_STATUSEX_REFRESH));
    }
};

TEST_F(StatusPageTest, ARefreshInsideABuildIsRefusedAndTheBuildCompletes) {
    RefreshDuringBuildPage page;
    WithPage(page, [&](CDialog&, CPropPageStatusEx&) {
        const int builds = page.BuildsDone();
        // The timer falls due while the build waits for its last messages.
        page.SetTimer(RefreshDuringBuildPage::kTestTimer, 5);
        EXPECT_EQ(page.SendMessage(WM_STATUSEX_REFRESH), 1);
        EXPECT_EQ(page.nested, std::vector<LRESULT>{0});
        EXPECT_EQ(page.BuildsDone(), builds + 1);
        EXPECT_FALSE(StatusTreeText(*page.GetTree()).empty());
    });
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

TEST_F(StatusPageTest, AnOrdinaryUserSeesTheMachinesEntriesDisabledWithTheReason) {
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        platform::SetSimulatedUserId(platform::CurrentUserId() + 4242);
        EXPECT_EQ(Choose(page, "Local computer", kCmdScPnpOff),
                  (std::vector<std::string>{"Disabele Windows Smartcard PnP Service (administrators only)", "-",
                                            "Aktiviere Info Extension (administrators only)", "-",
                                            "Device manager ... (administrators only)"}));
        EXPECT_EQ(Choose(page, "Kavira PC/SC service", kCmdRestartService),
                  std::vector<std::string>{"Restart Service (administrators only)"});
        const auto readers = Choose(page, "Kavira card readers", kCmdSupportPcScOff);
        EXPECT_EQ(readers, (std::vector<std::string>{"Lock mode: none", "Lock mode: direct", "Lock mode: smart",
                                                     "Lock mode: CT-API", "-",
                                                     "Friendly reader names (administrators only)", "-",
                                                     "Look for readers on serial ports (administrators only)", "-",
                                                     "PC/SC support (administrators only)", "-",
                                                     "Install the USB driver ... (administrators only)"}));
        // The reader at the seat is the console user's: for another user its entries say so.
        EXPECT_EQ(Choose(page, "Kavira vinta (a) USB 02", 0),
                  (std::vector<std::string>{"Module manager ... (administrators only)", "-",
                                            "Update modules silently (administrators only)", "-",
                                            "Show authenticity on the display (only at this computer's screen)", "-",
                                            "Update firmware ... (administrators only)"}));
        // At the console the same user is offered them.
        {
            const auto console = root() / platform::kConsoleUidFile;
            std::ofstream(console) << platform::CurrentUserId() << "\n";
            ::chmod(console.c_str(), 0644);
        }
        EXPECT_EQ(Choose(page, "Kavira vinta (a) USB 02", 0),
                  (std::vector<std::string>{"Module manager ... (administrators only)", "-",
                                            "Update modules silently (administrators only)", "-",
                                            "Show authenticity on the display", "-",
                                            "Update firmware ... (administrators only)"}));
    });
    EXPECT_FALSE(Sent("ENABLE_SC_PNP", ""));
    EXPECT_FALSE(Sent("SET_PARAM_SUPPORT_PCSC", ""));
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

// The service does not answer and the smart-card API finds no resource manager (the root's host does
// not run, as an ordinary user finds it before an administrator started anything): the reader root says
// so in the window's language, with who starts it and how, in place of the system's English text. Any
// other error keeps its number and text.
TEST_F(StatusPageTest, AServiceThatDoesNotRunIsToldInTheWindowsLanguageWithWhoStartsIt) {
    ASSERT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root())));
    const struct {
        const char* language;
        LONG error;
        std::string line;
    } cases[] = {
        {"EN", SCARD_E_NO_SERVICE,
         "  [15] Kavira card readers\n"
         "    [7] The PC/SC service is not running.\n"
         "      [17] An administrator starts it with: kvsc start cardsvc\n"},
        {"DE", SCARD_E_NO_SERVICE,
         "  [15] Kavira-Kartenleser\n"
         "    [7] Der PC/SC-Dienst l\xe4uft nicht.\n"
         "      [17] Ein Administrator startet ihn mit: kvsc start cardsvc\n"},
        {"DE", SCARD_E_NO_READERS_AVAILABLE,
         "  [15] Kavira-Kartenleser\n"
         "    [7] Error: 0x8010002E - Cannot find a smart card reader.\n"},
    };
    ctapi_.Reset();  // the service answers nothing
    for (const auto& c : cases) {
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, CEditionDataMgr::kProductKey, "LangID", c.language));
        ASSERT_TRUE(StartLanguageManager());
        winscard_.Reset();
        winscard_.Force("SCardEstablishContext", c.error);
        WithPage([&](CDialog&, CPropPageStatusEx& page) {
            const std::string tree = StatusTreeText(*page.GetTree());
            EXPECT_NE(tree.find(c.line), std::string::npos) << c.language << ":\n" << tree;
        });
    }
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

// The items' captions and images by their rules, outside a tree.
TEST(StatusTreeItemsTest, CaptionsAndImagesFollowTheirRules) {
    EXPECT_EQ(CPcScTreeItemNtService1::ImageOfState(4), kImgServiceRunning);
    EXPECT_EQ(CPcScTreeItemNtService1::ImageOfState(1), kImgServiceStopped);
    EXPECT_EQ(CPcScTreeItemNtService1::ImageOfState(100), kImgServiceMissing);
    EXPECT_EQ(CPcScTreeItemNtService1::ImageOfState(101), kImgWarning);
    for (int pending : {2, 3, 5, 6, 7}) EXPECT_EQ(CPcScTreeItemNtService1::ImageOfState(pending), kImgServicePending);
    EXPECT_EQ(CTreeItemReader(2, 8, "x").GetImage(), kImgReaderWarning);
    EXPECT_EQ(CTreeItemReader(2, 5, "x").GetImage(), kImgReader);
    EXPECT_EQ(CTreeItemReaderApplicationData("ID", 7, false).GetText(), "ID: 7");
    EXPECT_EQ(CTreeItemReaderApplicationData("Mask", 0xAB, true).GetText(), "Mask: 0x000000AB");
    EXPECT_EQ(CPcScTreeItemScardDllLoadItem(5, "a").GetText(), "PID: 5 - <a>");
    CTreeItemCtapiPid none(nullptr);
    EXPECT_EQ(none.GetText(), "?");
    // The list: 500 slots; the 501st item is kept but reached by no index.
    CPcScTreeItemList list;
    for (int i = 0; i < CPcScTreeItemList::kSlots; ++i) ASSERT_EQ(list.Add(new CTreeItemUniversal("n", 0)), i);
    EXPECT_EQ(list.Add(new CTreeItemUniversal("n", 0)), CPcScTreeItemList::kSlots);
    EXPECT_EQ(list.GetItem(CPcScTreeItemList::kSlots), nullptr);
    list.DeleteAll();
    EXPECT_EQ(list.GetItem(0), nullptr);
}

}  // namespace
