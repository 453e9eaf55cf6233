// The module update engine without a reader: which callback library it loads (only a library of
// the installation folder with the suite's signature), what the callback's answer does, and the
// set-up's early errors with their log lines.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/modstore/mod_store_errors.h"
#include "testing/devcenter/update_signing_fixture.h"
#include "devcenter/updates/modstore/module_manager_dlg.h"
#include "devcenter/updates/modstore/mod_store_version_reader.h"
#include "devcenter/updates/modstore/vinta_a_modul_store.h"
#include "testing/ui/ui_test_driver.h"
#include "platform/base/root.h"
#include "platform/ui/ui_application.h"
#include "testing/language_files.h"
#include "testing/modstore/module_store_maker.h"
#include "testing/scoped_env.h"
#include "testing/ui/window_titles_shown.h"

namespace {

namespace fs = std::filesystem;
using registry_values::Root;

// A file that does not exist reads as an empty string, which is how the tests see that the
// callback recorded no step.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets an installed suite of version 7.0.0 under the test root and a store with one
// default module. Tests change single fields of store_ or of a copy, so the changed field is what
// decides the result. The signers trusted_ and other_ come from the base fixture.
class ModulStoreEngineTest : public UpdateSigningTest {
protected:
    void SetUp() override {
        UpdateSigningTest::SetUp();
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, CEditionDataMgr::kProductKey, "Version", "7.0.0"));
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, CEditionDataMgr::kProductKey, "InstallDir",
                                               "C:\\Program Files\\Kavira"));
        fs::create_directories(install_);
        fs::create_directories(root() / "c" / "stores");
        store_.modules = {testing_support::TestStoreModule{}};
    }

    // Runs SetupEx on the store; the code it ended with (0: it passed).
    int RunSetupEx(const testing_support::TestModuleStore& store) {
        // The store is written through its host path, while SetupEx gets the Windows path of the
        // same file. The check is an EXPECT because ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(testing_support::WriteModuleStoreFile(store, (root() / "c" / "stores" / "store.vrnx").string()));
        // A new engine for each run, so nothing an earlier set-up left in the object can affect
        // this one.
        CVintaAModulStore engine;
        try {
            engine.SetupEx(3, "TRX", "C:\\stores\\store.vrnx", "EN", FALSE);
            return 0;
        } catch (const CExceptionExt& e) {
            return e.GetCode();
        }
    }
    std::string Log() { return ReadText(*platform::MapWindowsPath(CEditionDataMgr::GetEditionData().m_strLogDir) / "FirmUpdate.log"); }

    // The test library copied to `folder` as the library of the name "modcb.dll", signed by `signer`.
    void PlaceLibrary(const fs::path& folder, const std::vector<std::uint8_t>* signer) {
        fs::create_directories(folder);
        const fs::path file = folder / "libmodcb.so";
        fs::copy_file(KAVIRA_MODCALLBACK, file, fs::copy_options::overwrite_existing);
        // A null signer leaves the copy unsigned, which the "unsigned" case needs.
        if (signer != nullptr) {
            std::string why;
            ASSERT_TRUE(platform::SignProgramFile(*signer, file.string(), why)) << why;
        }
    }

    // The order of these members matters: steps_ must be built before stepsFile_, whose
    // initialiser reads its path.
    fs::path install_ = root() / "c" / "Program Files" / "Kavira";
    fs::path steps_ = root() / "steps.txt";
    testing_support::ScopedEnv stepsFile_{"KVMODCB_FILE", steps_.c_str()};
    testing_support::TestModuleStore store_;
};

// The first case shows that the library does load when place, signature and name are right. The
// later ones each change one of the three and must end with the callback error before the library
// records a step.
TEST_F(ModulStoreEngineTest, CallbackLibraryIsLoadedOnlyFromTheInstallationFolderWithTheSuitesSignature) {
    store_.callbackHandler = "modcb.dll";
    struct Case {
        const char* what;
        std::function<void()> place;
        std::string handler;
        int code;
        const char* steps;
    };
    const fs::path temp = *platform::MapWindowsPath(CEditionDataMgr::GetEditionData().m_strTempDir);
    // The last two names point at the very file that passes in the first case:
    // "..\Kavira\modcb.dll" leads from the installation folder back into it. They must fail
    // because of the form of the name alone.
    const Case cases[] = {
        // Signed and in place: every set-up step up to the reader's list (no service here: 10316).
        {"signed in the installation folder", [&] { PlaceLibrary(install_, &trusted_); }, "modcb.dll",
         kErrModStoreNoPcsc, "0\n10\n20\n30\n"},
        {"only in the user's temporary folder", [&] { PlaceLibrary(temp, &trusted_); }, "modcb.dll",
         kErrModStoreCallback, ""},
        {"unsigned", [&] { PlaceLibrary(install_, nullptr); }, "modcb.dll", kErrModStoreCallback, ""},
        {"signed by another signer", [&] { PlaceLibrary(install_, &other_); }, "modcb.dll", kErrModStoreCallback, ""},
        {"a name with a folder", [&] { PlaceLibrary(install_, &trusted_); }, "..\\Kavira\\modcb.dll",
         kErrModStoreCallback, ""},
        {"an absolute name", [&] { PlaceLibrary(install_, &trusted_); }, "C:\\Program Files\\Kavira\\modcb.dll",
         kErrModStoreCallback, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left behind. Otherwise the signed library of the first case
        // would still be in the installation folder for the second, and its recorded steps would
        // be compared with an empty string.
        fs::remove_all(install_);
        fs::remove_all(temp);
        fs::remove(steps_);
        c.place();
        store_.callbackHandler = c.handler;
        EXPECT_EQ(RunSetupEx(store_), c.code);
        EXPECT_EQ(ReadText(steps_), c.steps);
    }

    // A callback's answer other than 0 ends the set-up with that code.
    fs::remove(steps_);
    PlaceLibrary(install_, &trusted_);
    // The loop left the absolute name of its last case in the store, which would end the set-up
    // before the callback runs.
    store_.callbackHandler = "modcb.dll";
    // The callback is told to answer 7 at step 10, so steps 0 and 10 are recorded while 20 and 30
    // are not.
    testing_support::ScopedEnv failAt{"KVMODCB_FAIL_AT", "10"};
    testing_support::ScopedEnv result{"KVMODCB_RESULT", "7"};
    EXPECT_EQ(RunSetupEx(store_), 7);
    EXPECT_EQ(ReadText(steps_), "0\n10\n");
    EXPECT_NE(Log().find("## Fehler ID: 7"), std::string::npos);
}

TEST_F(ModulStoreEngineTest, EarlySetupErrorsAreLoggedAndThrown) {
    auto store = store_;
    // One minor version above the 7.0.0 that SetUp registers.
    store.requiresSu = "7.1.0";
    EXPECT_EQ(RunSetupEx(store), kErrModStoreSuTooOld);
    const std::string log = Log();
    EXPECT_NE(log.find("Modul Manager - Start"), std::string::npos) << log;
    EXPECT_NE(log.find("HW-ID: <TRX>"), std::string::npos) << log;
    EXPECT_NE(log.find("## FEHLER: Bitte aktualisieren sie mind. auf Version V.7.1.0"), std::string::npos) << log;
    EXPECT_NE(log.find("## Fehler ID: 10306"), std::string::npos) << log;

    // Starts again from the unchanged store, so the version requirement above cannot end this run.
    // Now only the hardware differs: the store says "TFX", the set-up asks for "TRX".
    store = store_;
    store.hwString = "TFX";
    EXPECT_EQ(RunSetupEx(store), kErrModStoreWrongHw);

    // RunSetupEx writes a store file before each run, so the case of a missing file has to call
    // the engine directly.
    CVintaAModulStore engine;
    try {
        engine.SetupEx(3, "TRX", "C:\\stores\\missing.vrnx", "EN", FALSE);
        // Without this line a set-up that returns normally would let the test pass.
        ADD_FAILURE() << "a missing store was read";
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kErrModStoreOpen);
    }
}

using testing_support::WindowTitlesShown;

// A store file goes to the local store of its hardware only when it is newer; the question comes
// only then, and No keeps the local store. A copy shows its progress window under the title
// "DLG_MODMGR_MSG_COPY_MODSTORE" while it runs.
TEST_F(ModulStoreEngineTest, StoreFileIsCopiedToTheDataFolderOnlyWhenNewer) {
    InstallModStoreVersionReader();
    // The language files and the "EN" setting must be in place before the language manager starts,
    // because the window title counted at the end is the English text.
    ASSERT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root())));
    ASSERT_TRUE(registry_values::WriteText(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "LangID", "EN"));
    ASSERT_TRUE(StartLanguageManager());
    platform::ui::testing::UiTestDriver ui;
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    WindowTitlesShown shown;
    const fs::path local = *platform::MapWindowsPath(GetLocalModStorePath("TRX"));
    // Every offer overwrites the same file, so each must be used before the next is made. The path
    // returned is the Windows form of the file just written.
    auto offer = [&](const char* version) {
        auto store = store_;
        store.version = version;
        EXPECT_TRUE(testing_support::WriteModuleStoreFile(store, (root() / "c" / "stores" / "offer.vrnx").string()));
        return std::string("C:\\stores\\offer.vrnx");
    };
    // An invalid version reads as "none", so a failed comparison shows that no version was found.
    auto localVersion = [&] {
        CModStoreVersionInfo info;
        ReadModStoreVersionInfo(info, GetLocalModStorePath("TRX"), FALSE);
        return info.m_version.m_nValid ? info.m_version.Format() : std::string("none");
    };
    EXPECT_TRUE(CopyModuleStoreToDataFolder(offer("2.0.0"), TRUE));  // no local store yet
    EXPECT_EQ(localVersion(), "2.0.0");
    EXPECT_FALSE(CopyModuleStoreToDataFolder(offer("2.0.0"), FALSE));  // the same version
    EXPECT_FALSE(CopyModuleStoreToDataFolder(offer("1.9.0"), FALSE));  // older
    // Neither the first copy nor the two offers that are not newer may have asked a question.
    EXPECT_TRUE(ui.MessageBoxes().empty());
    // The answer is set before the call, since the question comes up while the copy function is
    // still running.
    ui.AnswerNextMessageBox(IDNO);
    EXPECT_FALSE(CopyModuleStoreToDataFolder(offer("2.1.0"), FALSE));
    EXPECT_EQ(localVersion(), "2.0.0");
    ui.AnswerNextMessageBox(IDYES);
    EXPECT_TRUE(CopyModuleStoreToDataFolder(offer("2.1.0"), FALSE));
    EXPECT_EQ(localVersion(), "2.1.0");
    // One question for each of the two offers of 2.1.0, the refused and the accepted one.
    EXPECT_EQ(ui.MessageBoxes().size(), 2u);
    // No partial file may remain beside the local store after the copies.
    EXPECT_FALSE(fs::exists(local.string() + ".part"));
    std::vector<std::string> copies;
    for (const std::string& title : shown.titles)
        if (title == "Copying the module store ...") copies.push_back(title);
    // The window belongs to real copies: the first 2.0.0 and the accepted 2.1.0. The equal, the
    // older and the refused offer add no title.
    EXPECT_EQ(copies.size(), 2u) << testing::PrintToString(shown.titles);
}

}  // namespace
