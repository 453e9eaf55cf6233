// The module update engine against the PC/SC service installed in a root and a simulated vinta (a):
// an update changes the reader's modules and store record (read back from the simulator), an older
// store is refused, a module the reader would refuse stops the update before anything is deleted,
// and a reader unplugged right after the delete leaves a module list that a second run loads again;
// the hardware update wizard loads a store into the reader and offers the module manager after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/mod_store_version_info.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/modstore/mod_store_version_reader.h"
#include "devcenter/updates/modstore/module_manager_dlg.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"
#include "devcenter/updates/software/prop_sheet_wz_upd.h"
#include "devcenter/updates/modstore/vinta_a_modul_store.h"
#include "platform/base/root.h"
#include "platform/ui/ui_types.h"
#include "testing/modstore/module_store_maker.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"
#include "testing/scoped_env.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/ui_application.h"

namespace {

namespace fs = std::filesystem;
using registry_values::Root;
using testing_support::TestStoreModule;

constexpr std::uint32_t kBanking = 0x01000010;
constexpr std::uint32_t kSigning = 0x01000011;

class QuietStore : public CVintaAModulStore {
public:
    std::vector<std::string> asked;

protected:
    int AskMissingModule(const std::string& text) override {
        asked.push_back(text);
        return IDOK;
    }
    void PauseMs(DWORD) override {}
};

// A store engine whose suspension the service refuses; it records what it asked of the service.
class RefusedStore : public QuietStore {
public:
    std::vector<BOOL> suspensions;

protected:
    BOOL SuspendCt(ReaderId, BOOL suspend) override {
        suspensions.push_back(suspend);
        return !suspend;
    }
};

class ModulStoreUpdateTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(testing_support::InstallEnglishServedRoot(vinta_), "");
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, CEditionDataMgr::kProductKey, "Version", "7.0.0"));
        InstallModStoreVersionReader();

        ASSERT_TRUE(vinta_.Sim().Start()) << vinta_.Sim().Error();
        const auto plugged = vinta_.Sim().Plug("vinta-a");
        ASSERT_TRUE(plugged) << vinta_.Sim().Error();
        sim_ = *plugged;
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
        ASSERT_TRUE(WaitForReader([](const CPcScReaderObj&) { return true; })) << Logs();

        store_.version = "6.1.0";
        store_.groups = {{"system", "System", 0, ""}, {"apps", "Anwendungen", 0, ""}};
        // Small images: every byte goes to the reader twice (the check, the load) in 240-byte pieces.
        store_.modules = testing_support::FactoryModules();
        for (TestStoreModule& factory : store_.modules) factory.codeSize = 1024;
        TestStoreModule banking;
        banking.id = kBanking;
        banking.description = "BANKING";
        banking.codeSize = 2000;
        TestStoreModule signing = banking;
        signing.id = kSigning;
        signing.description = "SIGNING";
        store_.modules.push_back(banking);
        store_.modules.push_back(signing);
    }

    // Waits (bounded) until the service lists the class-6 reader as `ready` wants it; its id.
    bool WaitForReader(const std::function<bool(const CPcScReaderObj&)>& ready) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            CPcScReaderMgr readers;
            readers.Setup(FALSE, FALSE, 2);
            for (DWORD i = 0; i < readers.GetCount(); ++i) {
                const CPcScReaderObj* reader = readers.GetAt(i);
                if (reader->m_nModelClass == 6 && !reader->m_trxModules.empty() && ready(*reader)) {
                    reader_ = reader->m_nReaderId;
                    hwString_ = reader->m_trxInfo.m_strHwStr;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The tails of the service's logs, for failure messages.
    std::string Logs() {
        std::string out;
        for (const auto& entry : fs::directory_iterator(root() / "c" / "logs")) {
            const std::string name = entry.path().stem().string();
            out += "--- " + name + "\n" + vinta_.Service().Log(name, 1500) + "\n";
        }
        return out;
    }
    static bool Lists(const CPcScReaderObj& reader, std::uint32_t id) {
        return std::any_of(reader.m_trxModules.begin(), reader.m_trxModules.end(),
                           [id](const kv_ModuleInfo& m) { return m.m_nId == id; });
    }

    // The store as the reader's local store in the data folder.
    void WriteLocalStore(const testing_support::TestModuleStore& store) {
        const auto path = platform::MapWindowsPath(GetLocalModStorePath(hwString_));
        ASSERT_TRUE(path);
        ASSERT_TRUE(testing_support::WriteModuleStoreFile(store, path->string()));
    }
    // SetupEx on the local store; the code it ended with.
    int Setup(CVintaAModulStore& engine) {
        try {
            engine.SetupEx(reader_, nullptr, nullptr, nullptr, FALSE);
            return 0;
        } catch (const CExceptionExt& e) {
            return e.GetCode();
        }
    }
    static int Update(CVintaAModulStore& engine) {
        try {
            engine.ExecuteUpdate(kNoModStoreProgress, nullptr, nullptr);
            return 0;
        } catch (const CExceptionExt& e) {
            return e.GetCode();
        }
    }
    // The simulator's module memory: the module lines' descriptions, then the record line.
    std::vector<std::string> SimModules(std::uint32_t reader) {
        std::vector<std::string> out;
        for (const std::string& line : vinta_.Sim().Control().Modules(reader).value_or(std::vector<std::string>{})) {
            if (line.rfind("record ", 0) == 0) out.push_back(line);
            else if (line.rfind("memory", 0) != 0) out.push_back(line.substr(line.rfind(' ') + 1));
        }
        return out;
    }
    static std::string Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return std::to_string(n);
    }

    testing_support::ServedVinta vinta_{root()};
    std::uint32_t sim_ = 0;
    ReaderId reader_ = eReaderTypeNone;
    std::string hwString_;
    testing_support::TestModuleStore store_;
};

TEST_F(ModulStoreUpdateTest, UpdateChangesTheReadersModulesAndStoreRecordAndAnOlderStoreIsRefused) {
    WriteLocalStore(store_);
    QuietStore engine;
    ASSERT_EQ(Setup(engine), 0);
    EXPECT_TRUE(engine.asked.empty());
    EXPECT_TRUE(engine.IsStoreNewerThanReader());  // 6.1.0 over the factory's 5.2.40
    ASSERT_TRUE(engine.FindModule(2, 0) && engine.FindModule(kBanking, 0));
    EXPECT_TRUE(engine.FindModule(2, 0)->m_bInReader);
    EXPECT_FALSE(engine.FindModule(kBanking, 0)->m_bInReader);
    engine.FindModule(kBanking, 0)->m_bSelected = TRUE;
    engine.FindModule(3, 0)->m_bSelected = FALSE;  // DISPLAY goes
    ASSERT_EQ(Update(engine), 0);

    const auto modules = SimModules(sim_);
    ASSERT_EQ(modules.size(), 3u) << testing::PrintToString(modules);
    EXPECT_EQ(modules[0], "SECODER");
    EXPECT_EQ(modules[1], "BANKING");
    // Version 6.1.0.0, struct id 3, and an update time.
    EXPECT_EQ(modules[2].substr(0, 31), "record 06 01 00 00 03 00 00 00 ");

    // The service suspended its CT-API access once and resumed it once, and lists the new modules.
    const std::string log = vinta_.Service().Log("PC-SC Service", 400000);
    EXPECT_EQ(Count(log, "CT_SUSPEND - Reader: <" + std::to_string(reader_) + "> Suspend: <1>"), "1") << log;
    EXPECT_EQ(Count(log, "CT_SUSPEND - Reader: <" + std::to_string(reader_) + "> Suspend: <0>"), "1");
    ASSERT_TRUE(WaitForReader([](const CPcScReaderObj& r) { return Lists(r, kBanking) && !Lists(r, 3); }))
        << Logs();

    QuietStore again;
    ASSERT_EQ(Setup(again), 0);
    EXPECT_TRUE(again.FindModule(kBanking, 0)->m_bInReader);
    EXPECT_FALSE(again.IsStoreNewerThanReader());
    EXPECT_EQ(again.GetReaderVersion().Format(), "6.1.0");
    again.ResetModuleStore();

    // An older store: refused, unless the machine allows a downgrade.
    store_.version = "6.0.0";
    WriteLocalStore(store_);
    QuietStore older;
    EXPECT_EQ(Setup(older), kErrModStoreTooOld);
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, CEditionDataMgr::kProductKey, "AllowVintaaDowngrade", 1));
    QuietStore allowed;
    EXPECT_EQ(Setup(allowed), 0);
}

TEST_F(ModulStoreUpdateTest, ARefusedModuleDeletesNothingAndAReaderUnpluggedAfterTheDeleteCanBeLoadedAgain) {
    // The service keeps the reader: nothing is sent, and the reader is resumed all the same (a
    // service that could not give it up within its wait keeps it marked suspended).
    WriteLocalStore(store_);
    RefusedStore kept;
    ASSERT_EQ(Setup(kept), 0);
    kept.FindModule(kBanking, 0)->m_bSelected = TRUE;
    EXPECT_EQ(Update(kept), kErrModStoreSuspend);
    EXPECT_EQ(kept.suspensions, (std::vector<BOOL>{TRUE, FALSE}));
    EXPECT_EQ(SimModules(sim_).size(), 3u);

    // A module whose signature the reader would refuse: nothing is deleted.
    auto damaged = store_;
    damaged.modules.back().damagedSignature = true;
    WriteLocalStore(damaged);
    QuietStore refused;
    ASSERT_EQ(Setup(refused), 0);
    refused.FindModule(kSigning, 0)->m_bSelected = TRUE;
    EXPECT_EQ(Update(refused), kErrModStoreModuleRefused);
    EXPECT_EQ(SimModules(sim_).size(), 3u) << testing::PrintToString(SimModules(sim_));  // SECODER, DISPLAY, record
    // The service takes the reader back.
    ASSERT_TRUE(WaitForReader([](const CPcScReaderObj&) { return true; })) << Logs();

    // Modules larger than the reader's memory: nothing is deleted either.
    auto large = store_;
    large.modules.back().codeSize = 255000;  // with the others more than the 256000 bytes
    WriteLocalStore(large);
    QuietStore tooLarge;
    ASSERT_EQ(Setup(tooLarge), 0);
    tooLarge.FindModule(kSigning, 0)->m_bSelected = TRUE;
    EXPECT_EQ(Update(tooLarge), kErrModStoreNoRoom);
    EXPECT_EQ(SimModules(sim_).size(), 3u);
    ASSERT_TRUE(WaitForReader([](const CPcScReaderObj&) { return true; })) << Logs();

    // The reader leaves right after it deleted its modules.
    WriteLocalStore(store_);
    QuietStore cut;
    ASSERT_EQ(Setup(cut), 0);
    cut.FindModule(kBanking, 0)->m_bSelected = TRUE;
    ASSERT_TRUE(vinta_.Sim().Control().ScriptFault(sim_, "unplug-after-delete"));
    const int code = Update(cut);
    EXPECT_TRUE(code == kErrModStoreReaderCall || code == kErrModStoreReaderResult) << code;
    ASSERT_TRUE(vinta_.Sim().Left());
    const std::string log = vinta_.Service().Log("PC-SC Service", 400000);
    EXPECT_NE(log.find("CT_SUSPEND - Reader: <" + std::to_string(reader_) + "> Suspend: <0>"), std::string::npos);

    const auto again = vinta_.Sim().Replug(sim_);
    ASSERT_TRUE(again) << vinta_.Sim().Error();
    sim_ = *again;
    EXPECT_EQ(SimModules(sim_).size(), 1u);  // the record alone: every module was deleted
    ASSERT_TRUE(WaitForReader([](const CPcScReaderObj& r) { return !Lists(r, 2); })) << Logs();

    // The manager's next run shows the modules as not in the reader and loads them again.
    QuietStore second;
    ASSERT_EQ(Setup(second), 0);
    EXPECT_TRUE(second.asked.empty());
    EXPECT_FALSE(second.FindModule(2, 0)->m_bInReader);
    for (auto& module : second.Modules()) module->m_bSelected = TRUE;
    ASSERT_EQ(Update(second), 0);
    const auto modules = SimModules(sim_);
    EXPECT_EQ(modules.size(), 5u) << testing::PrintToString(modules);
    EXPECT_EQ(modules.back().substr(0, 19), "record 06 01 00 00 ");
}

class TestModuleManager : public CModulManagerDlg {
public:
    using CModulManagerDlg::CModulManagerDlg;

protected:
    std::unique_ptr<CVintaAModulStore> MakeStore() override { return std::make_unique<QuietStore>(); }
    BOOL NeedsElevation() override { return FALSE; }
};

// The module manager on the reader: the tree as the store and the reader make it, a module's
// description page, a template, a one-of-many choice, and the update it runs.
TEST_F(ModulStoreUpdateTest, ModuleManagerChangesTheReadersModulesAsChosen) {
    namespace t = platform::ui::testing;
    // The driver first: it chooses the off-screen desktop before the application starts.
    t::UiTestDriver ui;
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    store_.groups.push_back({"lang", "Sprache", 1, ""});
    store_.modules[0].force = TRUE;  // SECODER
    store_.modules[2].descFile = "pages/banking.htm";
    TestStoreModule german = store_.modules[2];
    german.id = 0x01000020;
    german.description = "DEUTSCH";
    german.group = "lang";
    german.descFile.clear();
    TestStoreModule english = german;
    english.id = 0x01000021;
    english.description = "ENGLISH";
    store_.modules.push_back(german);
    store_.modules.push_back(english);
    store_.templates = {{"bank", "Banking only", {{kBanking, 0, ""}}}};
    store_.entries["pages/banking.htm"] = "<html><body><p><MOD_DESC> <MOD_VERSION_STR> in <LANGID></p></body></html>";
    WriteLocalStore(store_);

    const char* shots = std::getenv("KAVIRA_SCREENSHOT_DIR");
    auto shot = [&](CDialog& d, const char* name) {
        if (shots != nullptr) t::SaveScreenshot(d, std::string(shots) + "/" + name);
    };
    std::string page, tree;
    ui.OnNextDialog([&](CDialog& d) {
        auto& manager = dynamic_cast<TestModuleManager&>(d);
        const CModuleMgrChoice& choice = manager.Choice();
        auto index = [&](const char* name) {
            for (std::size_t i = 0; i < choice.Items().size(); ++i)
                if (choice.Items()[i].module != nullptr && choice.Items()[i].module->m_desc.m_strText == name) return i;
            return choice.Items().size();
        };
        EXPECT_EQ(d.GetDlgItemText(IDC_MODMGR_READER), "V. 5.2.40");
        EXPECT_EQ(d.GetDlgItemText(IDC_MODMGR_PC), "V. 6.1.0");
        EXPECT_EQ(d.GetDlgItemText(IDC_MODMGR_COUNT), "2");  // SECODER and DISPLAY are in the reader
        shot(d, "module_manager_opened.png");
        ASSERT_TRUE(t::SelectTreeItem(d, IDC_MODMGR_TREE, manager.TreeItem(index("BANKING"))));
        page = manager.Description().GetDocumentText();
        shot(d, "module_manager_description.png");
        ASSERT_TRUE(t::ChooseComboText(d, IDC_MODMGR_TEMPLATES, "Banking only"));
        ASSERT_TRUE(t::ClickTreeItemCheck(d, IDC_MODMGR_TREE, manager.TreeItem(index("ENGLISH"))));
        EXPECT_EQ(d.GetDlgItemText(IDC_MODMGR_COUNT), "3");  // SECODER (forced), BANKING, ENGLISH
        shot(d, "module_manager_chosen.png");
        for (const auto& item : choice.Items())
            if (item.module != nullptr && item.checked) tree += item.module->m_desc.m_strText + " ";
        EXPECT_TRUE(t::Click(d, IDOK));
    });
    TestModuleManager manager(reader_);
    EXPECT_EQ(manager.DoModal(), IDOK);
    EXPECT_EQ(ui.UnexpectedDialogs(), 0);
    EXPECT_EQ(page, "BANKING 1.2.1 in EN");
    EXPECT_EQ(tree, "SECODER BANKING ENGLISH ");
    std::vector<std::string> boxes;
    for (const auto& box : ui.MessageBoxes()) boxes.push_back(box.text);
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "A newer module store is on this computer. Please update the modules of your card reader.",
                         "The modules of the card reader were updated."}));
    const auto modules = SimModules(sim_);
    ASSERT_EQ(modules.size(), 4u) << testing::PrintToString(modules);
    EXPECT_EQ(modules[0], "SECODER");
    EXPECT_EQ(modules[1], "BANKING");
    EXPECT_EQ(modules[2], "ENGLISH");
}

// A local store older than the reader's: the manager offers the online update; after the wizard it
// loads again (here the wizard's run brought a newer store), and a cancelled wizard closes it.
TEST_F(ModulStoreUpdateTest, AnOlderLocalStoreLeadsThroughTheOnlineUpdateAndIsLoadedAgain) {
    namespace t = platform::ui::testing;
    t::UiTestDriver ui;
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    for (const int wizardEnd : {ID_WIZFINISH, IDCANCEL}) {
        store_.version = "5.0.0";  // the reader holds the factory's 5.2.40
        WriteLocalStore(store_);
        bool wizardShown = false;
        std::string readerVersion, localVersion;
        ui.AnswerNextMessageBox(IDYES);
        ui.OnNextDialog([&](CDialog& wizard) {
            wizardShown = dynamic_cast<CPropSheetWzUpd*>(&wizard) != nullptr;
            if (wizardEnd != IDCANCEL) {
                store_.version = "6.1.0";
                WriteLocalStore(store_);
            }
            wizard.EndDialog(wizardEnd);
        });
        if (wizardEnd != IDCANCEL)
            ui.OnNextDialog([&](CDialog& d) {
                readerVersion = d.GetDlgItemText(IDC_MODMGR_READER);
                localVersion = d.GetDlgItemText(IDC_MODMGR_PC);
                EXPECT_TRUE(t::Click(d, IDCANCEL));
            });
        TestModuleManager manager(reader_);
        EXPECT_EQ(manager.DoModal(), IDCANCEL);
        EXPECT_TRUE(wizardShown) << wizardEnd;
        if (wizardEnd != IDCANCEL) {
            EXPECT_EQ(readerVersion, "V. 5.2.40");
            EXPECT_EQ(localVersion, "V. 6.1.0");
        }
    }
    EXPECT_EQ(ui.UnexpectedDialogs(), 0) << testing::PrintToString(ui.DialogsShown());
    std::vector<std::string> boxes;
    for (const auto& box : ui.MessageBoxes()) boxes.push_back(box.text);
    const std::string ask = GetLanguageManager().GetText("DLG_MODMGR_ERR_CHECK_FOR_UPDATES");
    // After the first wizard the newer store is loaded and the user is told to update the reader;
    // after the cancelled one nothing more is said.
    EXPECT_EQ(boxes, (std::vector<std::string>{ask, GetLanguageManager().GetText("DLG_MODMGR_MSG_SHOULD_UPDATE"), ask}));
}

// The hardware update wizard as "/TRF" of a store opens it: the reader chosen on its page, the run
// asks the user to watch the reader's display and loads the store, the result names the new modules
// as a link that opens the module manager and then ends the wizard.
TEST_F(ModulStoreUpdateTest, TheHardwareWizardLoadsTheStoreAndOffersTheModuleManager) {
    namespace t = platform::ui::testing;
    t::UiTestDriver ui;
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    ASSERT_TRUE(testing_support::WriteModuleStoreFile(store_, (root() / "c" / "store.vrnx").string()));
    CComponentInfo record;
    FillReaderComponentInfo(record, 2);
    record.m_offer = std::make_unique<CComponentUpdateInfo>();
    record.m_offer->m_strLocalFile = "C:\\store.vrnx";
    // As "/TRF" does: the newer store becomes the local one, which the module manager shows.
    ASSERT_TRUE(CopyModuleStoreToDataFolder(record.m_offer->m_strLocalFile, TRUE));
    const std::string name = CPcScReaderMgr::GetReaderName(reader_);
    CPropSheetHwWzUpd wizard(&record, FALSE, TRUE, FALSE);
    std::string hint, newModules, toolTip;
    bool managerOpened = false;
    ui.OnNextDialog([&](CDialog&) {
        ASSERT_TRUE(t::ChooseComboText(*wizard.GetActivePage(), IDC_WZHW_READERS, name));
        ASSERT_TRUE(t::Click(wizard, ID_WIZNEXT));
        ASSERT_EQ(wizard.GetActivePage()->GetTemplateId(), IDD_PP_WZHW1);
        ASSERT_TRUE(t::Click(wizard, ID_WIZNEXT));
        ASSERT_TRUE(t::PumpUntil([&] { return wizard.GetActivePage()->GetTemplateId() == IDD_PP_WZHW3; },
                                 std::chrono::seconds(60)));
        hint = wizard.m_pageRun.GetDlgItemText(IDC_WZHW_HINT);
        CPropertyPage& result = *wizard.GetActivePage();
        newModules = result.GetDlgItemText(IDC_WZHW_MODULES);
        toolTip = dynamic_cast<CLabel*>(result.GetDlgItem(IDC_WZHW_MODULES))->GetToolTip();
        if (const char* shots = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            t::SaveScreenshot(wizard, std::string(shots) + "/hw_wizard_store_result.png");
        ui.OnNextDialog([&](CDialog& manager) { managerOpened = manager.GetTemplateId() == IDD_MODULE_MANAGER; });
        EXPECT_TRUE(t::Click(result, IDC_WZHW_MODULES));
    });
    EXPECT_EQ(wizard.DoModal(), ID_WIZFINISH) << "the link ends the wizard";
    EXPECT_EQ(record.m_nReaderId, reader_);
    EXPECT_EQ(hint, GetLanguageManager().GetText("DLG_PP_WZHW2_MSG_WATCH_DISPLAY"));
    EXPECT_EQ(record.m_offer->m_nState, CPropSheetHwWzUpd::kStateInstalled);
    ASSERT_GT(record.m_nNewModules, 0);
    const std::string expected = record.m_nNewModules == 1
                                     ? GetLanguageManager().GetText("DLG_PP_WZHW3_MSG_NEW_MODULE")
                                     : "The module store holds " + std::to_string(record.m_nNewModules) + " new modules.";
    EXPECT_EQ(newModules, expected);
    EXPECT_EQ(toolTip, "Opens the module manager of the card reader");
    EXPECT_TRUE(managerOpened) << testing::PrintToString(ui.DialogsShown());
    // The store's record (6.1.0, struct id 3) is in the reader.
    const auto modules = SimModules(sim_);
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules.back().substr(0, 31), "record 06 01 00 00 03 00 00 00 ") << testing::PrintToString(modules);
}

}  // namespace
