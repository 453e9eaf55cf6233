// The application's words turned into dialogs: word scripts through its own dispatch, checked on
// the dialog kind and mode, the display, the header, the dim window and the sounds; the runs by
// "-p" (TEST, SECODER_INFO, none).
#include <memory>

#include "cardprompt/dialogs/class3_dlg.h"
#include "cardprompt/app/kavira_pcsc_ui_app.h"
#include "testing/cardprompt/prompt_dialog_fixture.h"
#include "cardprompt/dialogs/pv_dlg.h"
#include "cardprompt/dialogs/secoder_info_dlg.h"
#include "cardprompt/dialogs/no_param_dlg.h"
#include "platform/ui/dialog.h"

namespace {

using namespace prompt_testing;
using platform::ui::testing::GrabScreen;
using registry_values::Root;

// Drives the application without a pipe. App builds and prepares one, Run puts words straight into
// its dispatcher, and the tests then look at the dialog, the mode, the dim window and the sound
// files recorded in output_. Registry values that PrepareRun reads must be written before App is
// called, while DimDesktop is read again at each dialog start. RunsByOption goes through
// InitInstance instead, to cover the choice made by "-p".
class RecordingOutput : public IPromptSoundOutput {
public:
    std::vector<std::string> played;
    BOOL PlayFile(const std::string& path, bool) override {
        // Keeps only the file name. For a path without a backslash rfind gives npos, which plus
        // one is 0, so the whole string is kept.
        played.push_back(path.substr(path.rfind('\\') + 1));
        return TRUE;
    }
    void Beep(DWORD, DWORD) override {}
};

// One word as the dispatcher takes it: the number and the data bytes that come with it.
struct Word {
    DWORD word;
    std::vector<BYTE> extra;
};

class PromptAppDialogsTest : public PromptDialogTest {
protected:
    void SetUp() override {
        PromptDialogTest::SetUp();
        // Each test starts with these switches at 1, so one that needs another value writes it
        // itself.
        for (const auto& [name, value] : {std::pair{"BeepOnSecurePin", 1}, {"SupportBlind", 1}, {"DimDesktop", 1}})
            ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, name, value));
    }
    // argv may die on return because SetArguments copies the strings. The reader name is a single
    // argument, blanks included.
    std::unique_ptr<CKaviraPcScUIApp> App(std::vector<const char*> argv = {"cardprompt", "-p", "pipe", "-r", "Pinpad Reader 53"}) {
        auto app = std::make_unique<CKaviraPcScUIApp>();
        app->SetSoundOutput(&output_);
        app->SetArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_TRUE(app->PrepareRun());
        return app;
    }
    void Run(CKaviraPcScUIApp& app, const std::vector<Word>& words) {
        // Each word is handled before the next one goes in, so the caller can check the result as
        // soon as Run returns.
        for (const Word& w : words) app.GetDispatcher().Dispatch(w.word, w.extra);
    }
    // Null both when no dialog is open and when the open one is of the other kind.
    static CPvDlg* Pv(CKaviraPcScUIApp& app) { return dynamic_cast<CPvDlg*>(app.GetDialog()); }
    static CClass3Dlg* Class3(CKaviraPcScUIApp& app) { return dynamic_cast<CClass3Dlg*>(app.GetDialog()); }

    RecordingOutput output_;
};

// The data of a verify start: the reader, the text "PIN 1" that the header shows, and 30, the PIN
// time-out in seconds that the silence test counts on.
const std::vector<BYTE> kVerifyData = Join({ReaderTag(3), Tlv(0x50, {'P', 'I', 'N', ' ', '1'}), Tlv(0x80, {30})});

TEST_F(PromptAppDialogsTest, VerifyShowsMasksOverTheDimmedDesktopAndTheStopEndsIt) {
    // Three ways for the entry to end: status 90 00 and a stop without a status play the stop
    // sound, 63 C2 plays the error sound.
    for (const auto& [status, sound] : {std::pair{std::vector<BYTE>{0x90, 0x00}, "vrnx_pv_stop.wav"},
                                        {std::vector<BYTE>{0x63, 0xC2}, "vrnx_key_err.wav"},
                                        {std::vector<BYTE>{}, "vrnx_pv_stop.wav"}}) {
        auto app = App();
        // The recorder is shared by the rounds, so the sounds of the round before are dropped
        // first.
        output_.played.clear();
        // The last three words are key presses: they give the three masks in "PIN: $$$_" and the
        // three key sounds expected below.
        Run(*app, {{0xF0010000, {}}, {0x20010000, kVerifyData}, {0x10200001, {}}, {0x10100000, {}}, {0x10200009, {}}});
        ASSERT_NE(Pv(*app), nullptr);
        EXPECT_EQ(app->GetCurrentMode(), 1);
        EXPECT_NE(app->GetDimDlg(), nullptr);
        EXPECT_EQ(Pv(*app)->GetLines()[1], "PIN: $$$_");
        EXPECT_EQ(Pv(*app)->GetHeader().GetDescText(), "PIN 1");
        EXPECT_EQ(Pv(*app)->GetHeader().GetTitleText(), "PIN entry - Pinpad Reader 53");
        // True only for the first of the three rounds, so one picture is kept.
        if (status.size() == 2 && status[0] == 0x90) Keep(GrabScreen(), "dimmed_desktop_pin_prompt.png");
        Run(*app, {{0x20020000, status}});
        EXPECT_EQ(app->GetDialog(), nullptr);
        EXPECT_EQ(app->GetDimDlg(), nullptr);
        EXPECT_EQ(app->GetCurrentMode(), kPromptModeNone);
        EXPECT_TRUE(app->GetDispatcher().IsEnd());
        // Compares the order too: the start sound, one sound for each key, then the sound of the
        // ending.
        EXPECT_EQ(output_.played, (std::vector<std::string>{"vrnx_pv_start.wav", "vrnx_key.wav", "vrnx_key.wav",
                                                            "vrnx_key.wav", sound}));
    }
}

TEST_F(PromptAppDialogsTest, StartWordsPickTheDialogByMode) {
    struct Case {
        const char* what;
        std::vector<Word> words;
        int mode;
        bool pv;  // a CPvDlg, else a CClass3Dlg; mode 7: none
        int inputMode;
        const char* screenshot;
    };
    // The words run in sequence within a case and the checks look only at the final state, so a
    // case can show that a later word replaces, keeps or closes an earlier dialog.
    const Case cases[] = {
        {"PIN change in three steps",
         {{0x30010000, Join({ReaderTag(3), Tlv(0x80, {30})})}, {0x10100000, {}}, {0x10100002, {}}, {0x10100000, {}},
          {0x10100002, {}}, {0x10100000, {}}},
         3, true, eInputModeMv2NewPin2, "pin_change.png"},
        {"PIN entry on the reader's display", {{0x20030000, {}}, {0x10100000, {}}}, 2, false, 0, "class3_prompt.png"},
        {"PIN change on the reader's display replaces it", {{0x20030000, {}}, {0x30030000, {}}}, 4, false, 0, nullptr},
        {"PIN entry the reader started", {{0xF0100000, {}}}, 5, false, 0, nullptr},
        {"a second verify start keeps the dialog", {{0x20010000, kVerifyData}, {0x10100000, {}}, {0x20010000, kVerifyData}},
         1, true, eInputModePv2, nullptr},
        {"a start word whose TLV data is cut short", {{0x20010000, {0x41, 4, 3, 0}}}, 1, true, eInputModePv2, nullptr},
        {"an unknown class changes nothing", {{0x20010000, kVerifyData}, {0x55000000, {}}, {0x20090000, {}}}, 1, true,
         eInputModePv2, nullptr},
        {"the reader's own stop closes", {{0xF0100000, {}}, {0xF0110000, {}}}, kPromptModeNone, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new application for each case, so no dialog or mode carries over.
        auto app = App();
        Run(*app, c.words);
        EXPECT_EQ(app->GetCurrentMode(), c.mode);
        // After the reader's stop there is no dialog whose kind or input step could be checked.
        if (c.mode == kPromptModeNone) {
            EXPECT_EQ(app->GetDialog(), nullptr);
            continue;
        }
        if (c.pv) {
            ASSERT_NE(Pv(*app), nullptr);
            EXPECT_EQ(Pv(*app)->GetInputMode(), c.inputMode);
        } else {
            ASSERT_NE(Class3(*app), nullptr);
            EXPECT_EQ(Class3(*app)->GetMode(), c.mode);
        }
        if (c.screenshot != nullptr) Keep(GrabScreen(), c.screenshot);
        // Closes the dialog and the dim window before the next case builds its own application.
        app->CloseDialog();
    }
}

TEST_F(PromptAppDialogsTest, BatchCountWithAndWithoutShowZeroPin) {
    for (const DWORD showZero : {0u, 1u}) {
        SCOPED_TRACE(showZero);
        // Written before App(), because PrepareRun reads the value once and hands it to the
        // dispatcher.
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, "ShowZeroPin", showZero));
        auto app = App();
        output_.played.clear();
        // The count comes as four bytes, lowest first: 2, 0, 0, 0 is 2.
        Run(*app, {{0x80100000, {}}, {0x80140000, {2, 0, 0, 0}}});
        ASSERT_NE(Pv(*app), nullptr);
        EXPECT_EQ(Pv(*app)->GetLines()[2], "Signatures left: 2");
        EXPECT_EQ(app->GetDimDlg(), nullptr) << "the batch prompt dims nothing";
        // A count of 0 closes the prompt unless ShowZeroPin is set. In neither case is the
        // operation marked as ended.
        Run(*app, {{0x10100002, {}}, {0x80140000, {0, 0, 0, 0}}});
        EXPECT_TRUE(output_.played.empty()) << "OK while the count is shown is silent";
        EXPECT_FALSE(app->GetDispatcher().IsEnd());
        if (showZero) {
            ASSERT_NE(Pv(*app), nullptr);
            EXPECT_EQ(Pv(*app)->GetLines()[2], "Signatures left: 0");
        } else {
            EXPECT_EQ(app->GetDialog(), nullptr);
        }
        app->CloseDialog();
    }
}

TEST_F(PromptAppDialogsTest, WithoutDimmingOnlyTheBatchPromptShows) {
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, "DimDesktop", 0));
    auto app = App();
    // The verify start is mode 1, which StartDialog refuses while DimDesktop is 0. The dispatcher
    // still plays its sounds.
    Run(*app, {{0x20010000, kVerifyData}, {0x10100000, {}}});
    EXPECT_EQ(app->GetDialog(), nullptr);
    EXPECT_EQ(output_.played, (std::vector<std::string>{"vrnx_pv_start.wav", "vrnx_key.wav"})) << "sounds still play";
    // The batch start is mode 0, the one mode that needs no dimming.
    Run(*app, {{0x80100000, {}}});
    EXPECT_NE(Pv(*app), nullptr);
    app->CloseDialog();
}

TEST_F(PromptAppDialogsTest, TheStartWordsPinTimeOutBoundsTheSilence) {
    auto app = App();
    // With no time-out known 255 s is assumed, plus the 60 s margin: 315,000 ms.
    EXPECT_EQ(app->GetSilenceLimitMs(), (255u + 60u) * 1000u) << "unknown before a start word";
    Run(*app, {{0x20010000, kVerifyData}});
    // The 30 from kVerifyData gives 30 + 60 = 90 s, or 90,000 ms.
    EXPECT_EQ(app->GetSilenceLimitMs(), (30u + 60u) * 1000u);
    Run(*app, {{0x30030000, {}}});
    EXPECT_EQ(app->GetSilenceLimitMs(), (255u + 60u) * 1000u) << "a start without one: unknown again";
    // Here the time-out is in the word itself: the low byte 0x14 is 20, so the limit is 80,000 ms.
    Run(*app, {{0x80120014, {}}});
    EXPECT_EQ(app->GetSilenceLimitMs(), (20u + 60u) * 1000u) << "the batch PIN start's time-out";
    app->CloseDialog();
}

TEST_F(PromptAppDialogsTest, FirmwareBoxShowsTheLanguageTexts) {
    auto app = App();
    // Two firmware words go in, but only one box may come of them.
    Run(*app, {{0xFE100000, {}}, {0xFE110000, {}}});
    ASSERT_EQ(ui_.MessageBoxes().size(), 1u);
    EXPECT_FALSE(ui_.MessageBoxes()[0].hasOwner);
    EXPECT_EQ(ui_.MessageBoxes()[0].caption, "Card reader firmware");
    EXPECT_EQ(ui_.MessageBoxes()[0].type, MB_ICONERROR | MB_SYSTEMMODAL | MB_TOPMOST);
}

TEST_F(PromptAppDialogsTest, RunsByOption) {
    struct Case {
        const char* what;
        std::vector<const char*> argv;
        DWORD dim;
        DWORD warn;  // SecoderWarnDlg; 2: not set
        BOOL result;
        std::vector<int> dialogs;
    };
    const Case cases[] = {
        {"the PIN test", {"cardprompt", "-p", "TEST"}, 1, 2, TRUE, {IDD_PV_DLG}},
        {"the PIN test without dimming shows nothing", {"cardprompt", "-p", "TEST"}, 0, 2, TRUE, {}},
        {"the secoder notice", {"cardprompt", "-p", "SECODER_INFO", "-d", "01 02 90 00"}, 1, 2, FALSE, {IDD_SECODER_INFO_DLG}},
        {"the secoder notice switched off", {"cardprompt", "-p", "SECODER_INFO"}, 1, 0, FALSE, {}},
        {"no option: the information window", {"cardprompt"}, 1, 2, FALSE, {IDD_NO_PARAM_DLG}},
        {"-p without a value: the information window", {"cardprompt", "-p"}, 1, 2, FALSE, {IDD_NO_PARAM_DLG}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A driver of its own for each case, so the list of shown dialogs starts empty.
        platform::ui::testing::UiTestDriver ui;
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, kProductKey, "DimDesktop", c.dim));
        // With the value deleted, RunSecoderInfo falls back on its default of 1 and shows the
        // notice.
        if (c.warn == 2)
            registry_values::DeleteValue(Root::User, kProductKey, "SecoderWarnDlg");
        else
            ASSERT_TRUE(registry_values::WriteDword(Root::User, kProductKey, "SecoderWarnDlg", c.warn));
        // One answer for each expected dialog, queued before InitInstance because DoModal does not
        // return until its dialog is ended.
        for (size_t i = 0; i < c.dialogs.size(); ++i) ui.OnNextDialog([](CDialog& dialog) { dialog.EndDialog(IDOK); });
        // Built without App(), since InitInstance calls PrepareRun itself.
        CKaviraPcScUIApp app;
        app.SetSoundOutput(&output_);
        app.SetArguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(app.InitInstance(), c.result);
        EXPECT_EQ(ui.DialogsShown(), c.dialogs);
        EXPECT_EQ(ui.UnexpectedDialogs(), 0);
        // The PIN test is the one run here that dims the desktop, and it has to take its dim
        // window down again.
        EXPECT_EQ(app.GetDimDlg(), nullptr);
    }
}

}  // namespace
