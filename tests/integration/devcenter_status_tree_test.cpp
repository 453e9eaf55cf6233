// The Status page against the PC/SC service installed in a root and simulated readers: the tree of
// a vinta with a card, a pinpad with a display and a reader with a module store matches its golden
// text; a refresh click rebuilds it; unplugging a reader rebuilds the tree within the page's poll; the
// contrast, back-light, buzzer and display time-out entries change the simulated reader; three readers
// each have their service thread and their line; an ordinary user sees the entries that change the
// machine disabled, a privileged one restarts the service while the window keeps answering.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/service_manager.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/shell/kavira_status_monitor_app.h"
#include "devcenter/statustree/prop_page_status_ex.h"
#include "platform/base/library.h"
#include "platform/base/user_identity.h"
#include "platform/ui/messages.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/ui_application.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/scard_exchange.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace t = platform::ui::testing;
using platform::ui::testing::PumpUntil;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// What changes from run to run: the workers' time stamps, the programs that hold a smart-card
// context and their process ids, and the reader groups (the service moves a reader into its groups
// while it registers it).
std::string Masked(const std::string& tree) {
    std::string out;
    std::istringstream in(tree);
    std::string line;
    bool inProcesses = false;
    while (std::getline(in, line)) {
        if (inProcesses && line.rfind("    ", 0) == 0) continue;
        inProcesses = line.find("Programs using the smart-card library") != std::string::npos ||
                      line.find("PC/SC Reader Groups") != std::string::npos;
        line = std::regex_replace(line, std::regex("(TS[123]): \\d\\d:\\d\\d:\\d\\d"), "$1: hh:mm:ss");
        out += line + "\n";
    }
    return out;
}

// The node whose caption starts with `prefix` in the subtree of `node` (depth first), or null.
HTREEITEM FindNode(const CTreeCtrl& tree, HTREEITEM node, const std::string& prefix) {
    for (; node != nullptr; node = tree.GetNextSiblingItem(node)) {
        if (tree.GetItemText(node).rfind(prefix, 0) == 0) return node;
        if (HTREEITEM found = FindNode(tree, tree.GetChildItem(node), prefix)) return found;
    }
    return nullptr;
}

class StatusTreeTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::ui::EnsureUiApplication());
        ASSERT_TRUE(served_.Sim().Start()) << served_.Sim().Error();
        ASSERT_EQ(testing_support::InstallEnglishServedRoot(served_), "");
    }
    void TearDown() override { platform::SetSimulatedUserId(std::nullopt); }

    // Plugs a reader of that model (with a processor card when asked), starts the service and waits
    // until it serves the reader. The service serves the first simulated USB reader, so each test
    // has one.
    void Serve(const std::string& model, bool card) {
        auto& sim = served_.Sim();
        const auto reader = sim.Plug(model);
        ASSERT_TRUE(reader) << sim.Error();
        if (card) {
            ASSERT_TRUE(sim.Control().InsertCard(*reader, "processor"));
        }
        reader_ = *reader;
        ASSERT_TRUE(served_.StartService()) << served_.Error();
        ASSERT_TRUE(PumpUntil(
            [] {
                CPcScReaderMgr readers;
                readers.Setup(TRUE, FALSE, 2);
                return readers.GetCount() == 1 && !readers.GetAt(0)->m_strPcscDev.empty();
            },
            std::chrono::seconds(60)))
            << "the service does not serve the reader\n" << served_.ServiceLog();
    }

    // Shows the page in a sheet and runs `script` once its first build is done.
    void WithPage(const std::function<void(CDialog&, CPropPageStatusEx&)>& script) {
        CPropertySheet sheet("Status");
        CPropPageStatusEx page;
        sheet.AddPage(&page);
        ui_.OnNextDialog([&](CDialog& d) {
            ASSERT_TRUE(PumpUntil([&] { return page.BuildsDone() >= 1; }, std::chrono::seconds(60)));
            script(d, page);
        });
        sheet.DoModal();
    }

    // Right-clicks the node and chooses `command` in its menu; the menu's texts.
    std::vector<std::string> Choose(CPropPageStatusEx& page, HTREEITEM node, UINT command) {
        const std::size_t shown = ui_.PopupMenus().size();
        ui_.ChooseNextPopupItem(command);
        EXPECT_TRUE(t::RightClickTreeItem(page, IDC_STATUSEX_TREE, node));
        return ui_.PopupMenus().size() > shown ? ui_.PopupMenus().back() : std::vector<std::string>{};
    }

    int Setting(std::uint32_t reader, const std::string& name) {
        const auto settings = served_.Sim().Control().Settings(reader);
        return settings && settings->count(name) ? settings->at(name) : -1;
    }

    testing_support::ServedVinta served_{root()};
    t::UiTestDriver ui_;
    std::uint32_t reader_ = 0;
};

struct TreeCase {
    const char* model;
    bool card;
};

class StatusTreeGoldenTest : public StatusTreeTest, public ::testing::WithParamInterface<TreeCase> {};

// The tree of each reader kind against its golden text: captions and versions come from the
// service's answers.
TEST_P(StatusTreeGoldenTest, TreeMatchesItsGoldenText) {
    const TreeCase c = GetParam();
    Serve(c.model, c.card);
    WithPage([&](CDialog& d, CPropPageStatusEx& page) {
        const std::string tree = StatusTreeText(*page.GetTree());
        const auto file = std::filesystem::path(KAVIRA_TEST_DATA) / ("status_tree_" + std::string(c.model) + ".txt");
        EXPECT_EQ(Masked(tree), ReadFile(file)) << tree;
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(d, std::string(folder) + "/status_tree_" + c.model + ".png");
    });
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

// A vinta with a card, a pinpad with a display, a reader with a module store.
INSTANTIATE_TEST_SUITE_P(Readers, StatusTreeGoldenTest,
                         ::testing::Values(TreeCase{"vinta", true}, TreeCase{"pinpad-a", false},
                                           TreeCase{"vinta-a", false}),
                         [](const auto& info) {
                             std::string name = info.param.model;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// The entries of a reader with a module store change the simulated reader through the service: the
// buzzer and the display time-out from the tree's menus, read back from the reader and shown in the
// caption. The service reports no back-light for the simulated reader, so the tree shows no such item;
// the item, made as the tree would make it, changes the reader all the same.
TEST_F(StatusTreeTest, ReaderEntriesChangeTheSimulatedReader) {
    Serve("vinta-a", false);
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        const CTreeCtrl& tree = *page.GetTree();
        HTREEITEM buzzer = FindNode(tree, tree.GetRootItem(), "Buzzer:");
        ASSERT_NE(buzzer, nullptr) << StatusTreeText(tree);
        EXPECT_EQ(Choose(page, buzzer, kCmdBuzzerOff), (std::vector<std::string>{"Off", "On"}));
        EXPECT_EQ(Setting(reader_, "buzzer"), 0);
        EXPECT_EQ(tree.GetItemText(buzzer), "Buzzer: off");
        Choose(page, buzzer, kCmdBuzzerOn);
        EXPECT_EQ(Setting(reader_, "buzzer"), 1);
        EXPECT_EQ(tree.GetItemText(buzzer), "Buzzer: on");

        HTREEITEM timeout = FindNode(tree, tree.GetRootItem(), "Display time-out:");
        ASSERT_NE(timeout, nullptr) << StatusTreeText(tree);
        EXPECT_EQ(Choose(page, timeout, kCmdDisplayTimeout0 + 4).size(), 4u);
        EXPECT_EQ(Setting(reader_, "display-timeout"), 240);
        EXPECT_EQ(tree.GetItemText(timeout), "Display time-out: 4 minutes");
        Choose(page, timeout, kCmdDisplayTimeout0);
        EXPECT_EQ(Setting(reader_, "display-timeout"), 0);
        EXPECT_EQ(tree.GetItemText(timeout), "Display time-out: off");

        CPcScReaderMgr readers;
        readers.Setup(TRUE, FALSE, 2);
        ASSERT_EQ(readers.GetCount(), 1u);
        // The service read both back from the reader.
        EXPECT_EQ(readers.GetAt(0)->m_nBuzzer, 1);
        EXPECT_EQ(readers.GetAt(0)->m_nDisplayTimeout, 0);
        CTreeItemDisplayBacklight backlight(readers.GetAt(0)->m_strHwId);
        backlight.OnContextCommand(kCmdBacklight0 + 1);
        EXPECT_EQ(Setting(reader_, "backlight"), 48 - 8 * 1);
        backlight.OnContextCommand(kCmdBacklight0 + 4);
        EXPECT_EQ(Setting(reader_, "backlight"), 48 - 8 * 4);
    });
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
    for (const auto& box : ui_.MessageBoxes()) ADD_FAILURE() << box.text;
}

// Three USB readers: the service serves each on a reader thread of its own (each thread, with its log
// switched on, opened its reader), and the tree has a line for each with its lock mode probed.
TEST_F(StatusTreeTest, EachOfThreeReadersHasItsThreadAndItsLine) {
    auto& sim = served_.Sim();
    for (const char* model : {"vinta", "pinpad-a", "vinta-a"}) ASSERT_TRUE(sim.Plug(model)) << sim.Error();
    ASSERT_TRUE(served_.StartService({{"ProtocolNum", 3}})) << served_.Error();
    std::string answer;
    ASSERT_TRUE(PumpUntil(
        [&] {
            CPcScReaderMgr readers;
            readers.Setup(TRUE, FALSE, 2);
            answer = readers.GetListAnswer();
            // The service names a reader when it opens it; the page's probe needs the name published
            // by the smart-card subsystem as well, which follows a little later.
            const std::vector<std::string> listed = testing_support::ListedReaders(served_.Context());
            int named = 0;
            for (DWORD i = 0; i < readers.GetCount(); ++i) {
                const std::string& name = readers.GetAt(i)->m_strPcscDev;
                if (!name.empty() && std::find(listed.begin(), listed.end(), name) != listed.end()) ++named;
            }
            return named == 3;
        },
        std::chrono::seconds(60)))
        << answer << "\n" << served_.Service().Log("PC-SC Service");
    for (const char* thread : {"PC-SC USB01", "PC-SC USB02", "PC-SC USB03"})
        EXPECT_NE(served_.Service().Log(thread, 200000).find("OnReaderOpen"), std::string::npos) << thread;
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        const CTreeCtrl& tree = *page.GetTree();
        HTREEITEM readers = FindNode(tree, tree.GetRootItem(), "Kavira card readers");
        ASSERT_NE(readers, nullptr);
        std::vector<std::string> lines, lockModes;
        for (HTREEITEM reader = tree.GetChildItem(readers); reader != nullptr; reader = tree.GetNextSiblingItem(reader)) {
            lines.push_back(tree.GetItemText(reader));
            HTREEITEM lockMode = FindNode(tree, tree.GetChildItem(reader), "Max. Lock Mode");
            lockModes.push_back(lockMode != nullptr ? tree.GetItemText(lockMode) : "");
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"Kavira vinta USB 01", "Kavira pinpad (a) USB 02",
                                                    "Kavira vinta (a) USB 03"}));
        EXPECT_EQ(lockModes, std::vector<std::string>(3, "Max. Lock Mode <Direct>"));
    });
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
    EXPECT_TRUE(ui_.MessageBoxes().empty());
}

// A refresh click rebuilds at once; unplugging the reader changes the service's PnP id, and the
// page's poll builds the tree again without the reader; the service then stops.
TEST_F(StatusTreeTest, RefreshClickAndUnplugRebuildTheTree) {
    Serve("vinta", true);
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        const int builds = page.BuildsDone();
        const std::string signature = page.GetSignature();
        EXPECT_FALSE(signature.empty());
        EXPECT_TRUE(t::Click(page, IDC_STATUSEX_REFRESH));
        EXPECT_EQ(page.BuildsDone(), builds + 1);
        EXPECT_NE(StatusTreeText(*page.GetTree()).find("Kavira vinta USB"), std::string::npos);
        ASSERT_TRUE(served_.Sim().Unplug(reader_)) << served_.Sim().Error();
        // The service takes its time to notice; from the moment its PnP id changed, the page's
        // 2 s poll builds the tree again (with room for a busy machine).
        ASSERT_TRUE(PumpUntil([&] { return CPcScReaderMgr::GetPnpId() != signature; }, std::chrono::seconds(60)));
        EXPECT_TRUE(PumpUntil([&] { return page.BuildsDone() > builds + 1; }, std::chrono::seconds(10)));
        // The service may list the reader a little longer; each change of its PnP id brings a build.
        EXPECT_TRUE(PumpUntil(
            [&] { return StatusTreeText(*page.GetTree()).find("Kavira vinta USB") == std::string::npos; },
            std::chrono::seconds(60)))
            << StatusTreeText(*page.GetTree());
        EXPECT_NE(page.GetSignature(), signature);
    });
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
    EXPECT_TRUE(ui_.MessageBoxes().empty());
    // The service stops with every worker of the unplugged reader's thread ended by the stop, also the
    // request worker, whose request event nobody fetches once the reader's device has gone.
    EXPECT_TRUE(served_.Service().Stop());
    EXPECT_NE(served_.ServiceLog(200000).find("RQMGR: Beende PC/SC Request Manager Thread..."), std::string::npos)
        << served_.ServiceLog(3000);
}

// The contrast entries change the simulated reader; the entries that change the machine need a
// privileged user, who can restart the service.
TEST_F(StatusTreeTest, ContrastChangesTheReaderAndMachineEntriesNeedAPrivilegedUser) {
    Serve("vinta", true);
    WithPage([&](CDialog&, CPropPageStatusEx& page) {
        const CTreeCtrl& tree = *page.GetTree();
        HTREEITEM readers = FindNode(tree, tree.GetRootItem(), "Kavira card readers");
        ASSERT_NE(readers, nullptr);
        HTREEITEM store = tree.GetChildItem(readers);
        ASSERT_NE(store, nullptr) << StatusTreeText(tree);
        auto child = [&](const std::string& prefix) { return FindNode(tree, tree.GetChildItem(store), prefix); };

        HTREEITEM contrast = child("Display contrast:");
        ASSERT_NE(contrast, nullptr) << StatusTreeText(tree);
        EXPECT_EQ(Choose(page, contrast, kCmdContrast0 + 5).size(), 7u);
        EXPECT_EQ(Setting(reader_, "contrast"), (6 - 5) * 8);
        EXPECT_EQ(tree.GetItemText(contrast), "Display contrast: very high");
        Choose(page, contrast, kCmdContrast0 + 1);
        EXPECT_EQ(Setting(reader_, "contrast"), (6 - 1) * 8);

        // The service restart is for privileged users; an ordinary one sees why it is disabled.
        HTREEITEM service = FindNode(tree, tree.GetRootItem(), "Kavira PC/SC service");
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(Choose(page, service, 0), std::vector<std::string>{"Restart Service"});
        platform::SetSimulatedUserId(platform::CurrentUserId() + 4242);
        EXPECT_EQ(Choose(page, service, kCmdRestartService),
                  std::vector<std::string>{"Restart Service (administrators only)"});
        const auto menu = Choose(page, readers, kCmdFriendlyNamesOff);
        ASSERT_GE(menu.size(), 8u);
        EXPECT_EQ(menu[5], "Friendly reader names (administrators only)");
        platform::SetSimulatedUserId(std::nullopt);

        // A privileged user restarts the service: the window keeps answering while the service stops
        // and starts again (what is posted to it runs during the waits, when the service is not
        // running), then the service runs again and its item shows it running.
        InstallUiMessagePumps();
        // While the service is down the page asks the smart-card library, loaded and unloaded again
        // on this thread; held for the test, so that the sanitized build's leak check at the end
        // does not read the thread-local storage of a library no longer loaded.
        const platform::Library smartCardLibrary("WinScard.dll");
        std::vector<int> statesSeen;
        bool restarted = false;
        std::function<void()> answer = [&] {
            if (restarted) return;
            statesSeen.push_back(CKaviraPcScService().GetState());
            QMetaObject::invokeMethod(QCoreApplication::instance(), answer, Qt::QueuedConnection);
        };
        QMetaObject::invokeMethod(QCoreApplication::instance(), answer, Qt::QueuedConnection);
        EXPECT_EQ(Choose(page, service, kCmdRestartService), std::vector<std::string>{"Restart Service"});
        restarted = true;
        platform::ui::PumpWaitingMessages();  // the last one posted runs and posts no more
        CServiceManager::SetMessagePump(nullptr);
        CPcScReaderMgr::SetMessagePump(nullptr);
        EXPECT_NE(std::find_if(statesSeen.begin(), statesSeen.end(), [](int state) { return state != 4; }),
                  statesSeen.end())
            << "the window answered nothing while the service was down: " << testing::PrintToString(statesSeen);
        EXPECT_EQ(CKaviraPcScService().GetState(), 4);
        // The tree built anew while the service was down (put off until the entry had ended) shows
        // it running.
        service = FindNode(tree, tree.GetRootItem(), "Kavira PC/SC service");
        ASSERT_NE(service, nullptr) << StatusTreeText(tree);
        int image = 0, selected = 0;
        tree.GetItemImage(service, image, selected);
        EXPECT_EQ(image, kImgServiceRunning);
    });
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
    // Nothing ran for the ordinary user: the setting is as before and no box came.
    EXPECT_EQ(registry_values::GetDword(registry_values::Root::Machine, CEditionDataMgr::kProductKey,
                                        "FriendlyReaderNames", 1),
              1u);
    EXPECT_TRUE(ui_.MessageBoxes().empty()) << ui_.MessageBoxes().front().text << "\n"
                                            << served_.Service().Log("PCSC_CT_INFO", 3000);
}

}  // namespace
