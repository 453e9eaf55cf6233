// The reader-display prompt: title and text by mode, the blinking icon, PC keys bringing up the
// key warning, words only logged.
#include "cardprompt/dialogs/class3_dlg.h"

#include "cardprompt/pictures/prompt_pictures.h"
#include "cardprompt/pipe/prompt_words.h"
#include "testing/cardprompt/prompt_dialog_fixture.h"

#include <QApplication>
#include <QFont>

namespace {

using namespace prompt_testing;
using platform::ui::testing::GrabWindow;
using platform::ui::testing::PressKey;

using Class3DlgTest = PromptDialogTest;

// Modes 2, 4 and 5 have a title text with the reader's name; mode 1 stands for the modes that fall
// back to the bare title and an empty label.
TEST_F(Class3DlgTest, TitleAndTextByMode) {
    struct Case {
        int mode;
        std::string title;
        bool text;
    };
    const Case cases[] = {
        {2, "PIN entry - Pinpad Reader 53", true},
        {4, "PIN change - Pinpad Reader 53", true},
        {5, "PIN entry on the card reader - Pinpad Reader 53", true},
        {1, "VARNOX", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new dialog for each case, so that no title or label is left from the previous mode.
        CClass3Dlg dialog(Context());
        ASSERT_TRUE(dialog.Create(nullptr));
        dialog.SendMessage(WM_MODE_START, c.mode);
        // The words it gets change nothing it shows.
        const std::vector<BYTE> extra;
        // WM_MODE_MV2 has no case in the dialog's window procedure and goes to the base class; the
        // other two words reach OnPv3 and OnKey, which only log.
        dialog.SendMessage(WM_MODE_MV2, 0xF0100000, reinterpret_cast<LPARAM>(&extra));
        dialog.SendMessage(WM_MODE_PV3, 0x20030000, reinterpret_cast<LPARAM>(&extra));
        dialog.SendMessage(WM_MODE_KEY, 0x10200005);
        EXPECT_EQ(dialog.GetMode(), c.mode);
        EXPECT_EQ(dialog.GetWindowText(), c.title);
        EXPECT_EQ(dialog.GetDlgItemText(IDC_CLASS3_LABEL),
                  c.text ? "Please follow the instructions on the display of the card reader and use its keypad." : "");
        if (c.mode == 2) Keep(GrabWindow(dialog), "reader_display_prompt.png");
        dialog.DestroyWindow();
    }
}

TEST_F(Class3DlgTest, ItIsLaidOutInTheDialogFontWhateverTheDesktopsFont) {
    // A desktop whose default font is large (12 points, as an X11 desktop's may be): the prompt keeps
    // the size its template gives in the dialog font, and fits an 800-pixel screen.
    const QFont desktopFont = QApplication::font();
    QFont large = desktopFont;
    large.setPointSize(12);
    // The large font is in force just while the dialog is created. The old one is restored before
    // the assertion, so a failed creation cannot leave it set for later tests.
    QApplication::setFont(large);
    CClass3Dlg dialog(Context());
    const bool created = dialog.Create(nullptr);
    QApplication::setFont(desktopFont);
    ASSERT_TRUE(created);
    dialog.SendMessage(WM_MODE_START, 2);
    const QImage shown = GrabWindow(dialog);
    EXPECT_LE(shown.width(), 800);
    // The label keeps 8 points although the application font was 12 when it was made.
    EXPECT_EQ(dialog.GetDlgItem(IDC_CLASS3_LABEL)->GetWidget()->font().pointSize(), 8);
    Keep(shown, "reader_display_prompt_large_desktop_font.png");
    dialog.DestroyWindow();
}

TEST_F(Class3DlgTest, IconBlinksAndPcKeysWarn) {
    CClass3Dlg dialog(Context());
    ASSERT_TRUE(dialog.Create(nullptr));
    dialog.SendMessage(WM_MODE_START, 2);
    // The comparison relies on LoadPromptIcon giving the same handle for the same id on every
    // call, as the dialog loaded its own pair earlier.
    const HICON on = LoadPromptIcon(IDI_READER_DISPLAY_ON);
    const HICON off = LoadPromptIcon(IDI_READER_DISPLAY_OFF);
    // The icon is set at initialisation, before any timer tick.
    EXPECT_EQ(dialog.GetShownIcon(), on);
    std::vector<HICON> shown;
    for (int i = 0; i < 4; ++i) {
        // The test clock makes the timer due and the pump delivers it, so both are needed for each
        // of the four ticks.
        clock_.Advance(400);
        platform::ui::PumpWaitingMessages();
        shown.push_back(dialog.GetShownIcon());
    }
    // The first tick repeats "on", because the flag starts at 0 and is flipped after the icon is
    // set.
    EXPECT_EQ(shown, (std::vector<HICON>{on, off, on, off}));
    // The key goes to the prompt, whose PreTranslateMessage takes it and brings up the warning.
    PressKey(dialog, '4');
    EXPECT_TRUE(dialog.GetKeyWarning().IsShown());
    // 2000 ms equals the warning's kHideDelayMs, so its timer falls due exactly now and the pump
    // hides it.
    clock_.Advance(2000);
    platform::ui::PumpWaitingMessages();
    EXPECT_FALSE(dialog.GetKeyWarning().IsShown());
}

}  // namespace
