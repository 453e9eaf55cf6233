/*
 * Drives CDialog, its controls, message boxes and the start of the toolkit through the public
 * interface, mostly with a UiTestDriver in place of the user. A dialog test first queues a script
 * with OnNextDialog and then calls DoModal, which blocks while the script runs inside the dialog's
 * loop and clicks controls by id. The dialog subclasses record what reaches their handlers in
 * plain members, because the windows are gone once DoModal returns and only the members can still
 * be checked. Two tests work without scripts: one polls a real message box with a timer, the other
 * checks desktop detection in child processes.
 */
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QIcon>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

#include "platform/ui/button.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/static_ctrl.h"
#include "platform/ui/ui_application.h"
#include "testing/ui/ui_test_driver.h"

namespace {

using platform::ui::testing::Click;
using platform::ui::testing::UiTestDriver;

// The two radio ids must stay adjacent and in this order, since CheckRadioButton and
// GetCheckedRadioButton take them as the ends of a range.
constexpr int kEdit = 100, kCheck = 101, kRadioA = 102, kRadioB = 103, kAsk = 104, kHidden = 105,
              kDisabled = 106, kNested = 107;

// The id 7 is what DialogsShown reports for this dialog. Only kRadioA carries kStyleGroup, so
// kRadioB stays in its group and the two exclude each other. The style is left at 0, which keeps
// the window menu that OnInitDialog appends to.
DialogTemplate SampleTemplate() {
    return {7,
            "Sample \xc4nderung",
            200,
            120,
            {
                {ControlKind::Edit, kEdit, "", 5, 5, 190, 40, kStyleMultiLine | kStyleReadOnly},
                {ControlKind::GroupBox, IDC_STATIC, "Group", 5, 48, 100, 40},
                {ControlKind::CheckBox, kCheck, "&Check", 10, 58, 80, 10},
                {ControlKind::RadioButton, kRadioA, "A", 10, 70, 40, 10, kStyleGroup},
                {ControlKind::RadioButton, kRadioB, "B", 50, 70, 40, 10},
                {ControlKind::PushButton, kAsk, "Ask", 110, 50, 50, 14},
                {ControlKind::PushButton, kHidden, "Hidden", 110, 66, 50, 14, kStyleHidden},
                {ControlKind::PushButton, kDisabled, "Disabled", 110, 82, 50, 14, kStyleDisabled},
                {ControlKind::PushButton, kNested, "Nested", 5, 100, 50, 14},
                {ControlKind::DefPushButton, IDOK, "OK", 90, 100, 50, 14},
                {ControlKind::PushButton, IDCANCEL, "Abbrechen", 145, 100, 50, 14},
            }};
}

// Keeps one chronological list of everything the dialog was told, so a test can compare the whole
// sequence at once, including that nothing extra arrived.
class SampleDialog : public CDialog {
public:
    SampleDialog() : CDialog(SampleTemplate()) {}
    std::vector<int> commands;
    int answer = 0;
    int nestedResult = 0;

protected:
    // Runs inside DoModal when the controls already exist, so they can be filled here but not in
    // the constructor. None of these calls may reach OnCommand: the first test expects its command
    // list to begin with the user's click on kRadioA.
    BOOL OnInitDialog() override {
        SetDlgItemText(kEdit, "line 1\r\nline \xe4\r\n");
        CheckRadioButton(kRadioA, kRadioB, kRadioB);
        GetSystemMenu(FALSE)->AppendMenu(MF_SEPARATOR);
        GetSystemMenu(FALSE)->AppendMenu(MF_STRING, 16, "About");
        return TRUE;
    }
    // Records the id before acting on it, so the order stays that of the clicks even while a box
    // or an inner dialog blocks in here. The base call comes last and is needed for IDOK and
    // IDCANCEL to end the dialog.
    BOOL OnCommand(int id) override {
        commands.push_back(id);
        if (id == kAsk) answer = AfxMessageBox("Sure?", MB_YESNO | MB_ICONQUESTION);
        if (id == kNested) {
            // Without a parent argument the inner dialog belongs to the dialog now running. Its
            // DoModal blocks inside this handler, so the Click that started it returns only after
            // the inner dialog has ended.
            CDialog inner({8, "Inner", 100, 50, {{ControlKind::DefPushButton, IDOK, "OK", 5, 5, 40, 14}}});
            nestedResult = inner.DoModal();
        }
        return CDialog::OnCommand(id);
    }
    // Adds 1000 to keep menu commands apart from control ids in the shared list: item 16 is
    // recorded as 1016.
    void OnSysCommand(UINT id) override { commands.push_back(1000 + static_cast<int>(id)); }
};

TEST(DialogTest, ControlsAreDrivenByTheirIds) {
    UiTestDriver driver;
    SampleDialog dialog;
    // Must be queued before DoModal, which does not return until the dialog has ended.
    driver.OnNextDialog([](CDialog& d) {
        EXPECT_EQ(d.GetWindowText(), "Sample \xc4nderung");
        EXPECT_EQ(d.GetDlgItemText(kEdit), "line 1\r\nline \xe4\r\n");
        EXPECT_EQ(d.GetCheckedRadioButton(kRadioA, kRadioB), kRadioB);
        EXPECT_TRUE(Click(d, kRadioA));
        EXPECT_EQ(d.GetCheckedRadioButton(kRadioA, kRadioB), kRadioA);
        EXPECT_EQ(d.IsDlgButtonChecked(kCheck), BST_UNCHECKED);
        EXPECT_TRUE(Click(d, kCheck));
        EXPECT_EQ(d.IsDlgButtonChecked(kCheck), BST_CHECKED);
        // A change by the program, not a click: it alters the state but adds no second kCheck to
        // the recorded commands.
        d.CheckDlgButton(kCheck, BST_UNCHECKED);
        EXPECT_EQ(d.IsDlgButtonChecked(kCheck), BST_UNCHECKED);
        // A user cannot click what is hidden or disabled.
        EXPECT_FALSE(d.GetDlgItem(kHidden)->IsWindowVisible());
        // Click reports failure for hidden, disabled and unknown ids, and the handler hears
        // nothing: kHidden and 999 are absent from the list checked at the end, and kDisabled
        // appears once, from the click after EnableWindow.
        EXPECT_FALSE(Click(d, kHidden));
        EXPECT_FALSE(Click(d, kDisabled));
        d.GetDlgItem(kDisabled)->EnableWindow(TRUE);
        EXPECT_TRUE(Click(d, kDisabled));
        EXPECT_FALSE(Click(d, 999));
        EXPECT_TRUE(platform::ui::testing::ChooseSystemCommand(d, 16));
        EXPECT_TRUE(Click(d, IDOK));
        // The dialog counts as ended as soon as the OK click has been handled, although DoModal
        // has not returned yet.
        EXPECT_FALSE(d.IsRunning());
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.commands, (std::vector<int>{kRadioA, kCheck, kDisabled, 1016, IDOK}));
    // The controls are released with the windows, so a lookup after DoModal gives null instead of
    // a stale pointer.
    EXPECT_EQ(dialog.GetDlgItem(kEdit), nullptr);
    EXPECT_EQ(driver.UnexpectedDialogs(), 0);
}

TEST(DialogTest, DropDownListsKeepTheirEntriesAndTheUsersChoice) {
    constexpr int kList = 200, kOff = 201;
    UiTestDriver driver;
    // Records the lists whose entry a user chose.
    struct ListsDialog : CDialog {
        using CDialog::CDialog;
        void OnSelChange(int id) override { chosen.push_back(id); }
        std::vector<int> chosen;
    };
    ListsDialog dialog({9,
                    "Lists",
                    150,
                    60,
                    {
                        {ControlKind::DropDownList, kList, "", 5, 5, 100, 60},
                        {ControlKind::DropDownList, kOff, "", 5, 25, 100, 60, kStyleDisabled},
                        {ControlKind::DefPushButton, IDOK, "OK", 95, 40, 50, 14},
                    }});
    driver.OnNextDialog([](CDialog& d) {
        auto* list = dynamic_cast<CComboBox*>(d.GetDlgItem(kList));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->GetCurSel(), CB_ERR) << "nothing chosen before anything is there";
        EXPECT_EQ(list->AddString("keine Zuordnung"), 0);
        EXPECT_EQ(list->AddString("Kavira USB ä"), 1);
        EXPECT_EQ(list->AddString("Kavira SER"), 2);
        EXPECT_EQ(list->GetCurSel(), CB_ERR) << "adding chooses nothing";
        EXPECT_EQ(list->SetItemData(1, 17), 0);
        // Three entries have the indexes 0 to 2, so 3 is the first one out of range.
        EXPECT_EQ(list->SetItemData(3, 1), CB_ERR);
        EXPECT_EQ(list->GetItemData(1), 17u);
        EXPECT_EQ(list->SetCurSel(2), 2);
        // A rejected index leaves the selection alone: the next line still finds entry 2.
        EXPECT_EQ(list->SetCurSel(5), CB_ERR);
        EXPECT_EQ(list->GetCurSel(), 2);
        using platform::ui::testing::ChooseComboItem;
        using platform::ui::testing::ChooseComboText;
        // Unlike SetCurSel above, a choice made through the driver counts as the user's and calls
        // OnSelChange. The two successful choices give the two kList entries checked at the end;
        // the failed ones add none.
        EXPECT_TRUE(ChooseComboText(d, kList, "Kavira USB ä"));
        EXPECT_EQ(list->GetCurSel(), 1);
        EXPECT_TRUE(ChooseComboItem(d, kList, 0));
        EXPECT_EQ(list->GetLBText(list->GetCurSel()), "keine Zuordnung");
        EXPECT_FALSE(ChooseComboText(d, kList, "Kavira LPT"));
        EXPECT_FALSE(ChooseComboItem(d, kList, 3));
        EXPECT_FALSE(ChooseComboItem(d, kOff, 0)) << "a disabled list cannot be chosen in";
        // Emptying the list also drops the selection, and does so without calling OnSelChange.
        list->ResetContent();
        EXPECT_EQ(list->GetCount(), 0);
        EXPECT_EQ(list->GetCurSel(), CB_ERR);
        EXPECT_TRUE(Click(d, IDOK));
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.chosen, (std::vector<int>{kList, kList})) << "the user's two choices, not the program's";
}

TEST(DialogTest, MessageBoxesAndNestedDialogsAreAnswered) {
    UiTestDriver driver;
    platform::ui::SetAppName("Sample App");
    SampleDialog dialog;
    // Holds for one box only. The second box has no answer queued and gets its first button, Yes,
    // which overwrites the No in `answer`.
    driver.AnswerNextMessageBox(IDNO);
    driver.OnNextDialog([](CDialog& d) {
        Click(d, kAsk);
        Click(d, kAsk);
        Click(d, kNested);
        Click(d, kNested);
    });
    // Scripts are used up in the order in which dialogs start: the first goes to the outer dialog,
    // this one to the first inner dialog, and the second inner dialog finds none.
    driver.OnNextDialog([](CDialog& d) { Click(d, IDOK); });
    // A script that returns without closing its dialog gets it cancelled. That does not count as
    // unexpected, as the count of 1 below comes from the unscripted inner dialog alone.
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);  // the script left it open
    EXPECT_EQ(dialog.answer, IDYES);        // the second box took the first button
    // Stops the test here on a wrong count, because the following lines index into the list.
    ASSERT_EQ(driver.MessageBoxes().size(), 2u);
    EXPECT_TRUE(driver.MessageBoxes()[0].hasOwner);
    // AfxMessageBox was given no caption, so the name set with SetAppName appears.
    EXPECT_EQ(driver.MessageBoxes()[0].caption, "Sample App");
    EXPECT_EQ(driver.MessageBoxes()[0].type, MB_YESNO | MB_ICONQUESTION);
    // The second nested dialog had no script: cancelled and counted.
    EXPECT_EQ(dialog.nestedResult, IDCANCEL);
    // Dialogs are listed by template id in starting order, including the one that had no script.
    EXPECT_EQ(driver.DialogsShown(), (std::vector<int>{7, 8, 8}));
    EXPECT_EQ(driver.UnexpectedDialogs(), 1);

    // No dialog is running any more and no owner is passed, so the box is recorded without one.
    EXPECT_EQ(MessageBoxA(nullptr, "Plain", "Title", MB_OKCANCEL), IDOK);
    EXPECT_FALSE(driver.MessageBoxes().back().hasOwner);
}

// A real box (no test driver): the system-modal, top-most form stays above other windows and blocks
// the process's windows; a plain box does neither.
TEST(DialogTest, SystemModalBoxesStayOnTop) {
    { UiTestDriver offscreen; }  // chooses the off-screen desktop, then leaves the boxes unhooked
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    for (const UINT type : {MB_ICONERROR | MB_SYSTEMMODAL | MB_TOPMOST, UINT{MB_ICONERROR}}) {
        bool onTop = false, appModal = false, seen = false;
        QTimer poll;
        // MessageBoxA blocks in its own event loop, so the box can only be inspected and closed
        // from a timer that fires within that loop. The lambda refers to locals of this iteration;
        // the timer is declared after them and goes first, so no tick can reach them once they are
        // gone.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A tick may come before the box is up; the next one tries again.
            if (!box) return;
            seen = true;
            onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            appModal = box->windowModality() == Qt::ApplicationModal;
            // Comes after the flags have been read, since the click closes the box and lets
            // MessageBoxA return.
            box->button(QMessageBox::Ok)->click();
        });
        poll.start(5);
        EXPECT_EQ(MessageBoxA(nullptr, "Firmware", "Title", type), IDOK);
        // Without this, a box that was never found would leave the flags at false and the plain
        // case could pass its top-most check by accident.
        ASSERT_TRUE(seen);
        // The expectation follows from the type itself: true for the first entry, false for the
        // second. Blocking the process's windows is expected of both.
        EXPECT_EQ(onTop, (type & MB_TOPMOST) != 0) << type;
        EXPECT_TRUE(appModal) << "every box blocks its process's windows while it runs";
    }
}

TEST(DialogTest, LabelsShowPlainTextInBoldAndLinksNotifyTheirDialog) {
    constexpr int kText = 10, kLink = 11, kPlain = 12, kPicture = 13;
    class LinkDialog : public CDialog {
    public:
        LinkDialog()
            : CDialog({9,
                       "Links",
                       150,
                       60,
                       {{ControlKind::Picture, kPicture, "", 5, 5, 20, 20},
                        {ControlKind::Label, kText, "Leser <A&B> <b>x</b>", 30, 5, 110, 10},
                        {ControlKind::Label, kLink, "Mehr", 30, 20, 110, 10},
                        {ControlKind::Label, kPlain, "Nur Text", 30, 32, 110, 10},
                        {ControlKind::DefPushButton, IDOK, "OK", 50, 44, 50, 14}}}) {}
        std::vector<int> commands;
        // Both start with the value the test does not want, so an OnInitDialog that never ran
        // would fail the checks.
        bool bold = false, plainBold = true;

    protected:
        BOOL OnInitDialog() override {
            static_cast<CLabel*>(GetDlgItem(kText))->SetFontBold(TRUE);
            static_cast<CLabel*>(GetDlgItem(kLink))->SetLink(TRUE, TRUE);
            // The fonts are read here because the widgets no longer exist after DoModal.
            bold = GetDlgItem(kText)->GetWidget()->font().bold();
            plainBold = GetDlgItem(kPlain)->GetWidget()->font().bold();
            return TRUE;
        }
        BOOL OnCommand(int id) override {
            commands.push_back(id);
            return CDialog::OnCommand(id);
        }
    } dialog;
    UiTestDriver driver;
    std::string text;
    bool clicked[3] = {};
    // The script only collects results in locals; they are checked once the dialog has closed.
    driver.OnNextDialog([&](CDialog& d) {
        text = d.GetDlgItemText(kText);
        clicked[0] = Click(d, kLink);
        clicked[1] = Click(d, kPlain);
        clicked[2] = Click(d, kPicture);
        Click(d, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(text, "Leser <A&B> <b>x</b>");  // markup-like text is shown as it is
    EXPECT_TRUE(dialog.bold);
    EXPECT_FALSE(dialog.plainBold);
    EXPECT_TRUE(clicked[0]);
    EXPECT_FALSE(clicked[1]);
    EXPECT_FALSE(clicked[2]);
    // Only the label made a link passes its click on as a command; the plain label and the picture
    // refuse the click and leave no trace.
    EXPECT_EQ(dialog.commands, (std::vector<int>{kLink, IDOK}));
}

// An XPM picture of one colour, as a program compiles one in: its lines and the array of them.
struct Xpm {
    Xpm(int width, int height) {
        // The header gives width, height, number of colours and characters per pixel. Xpm(8, 6)
        // yields "8 6 1 1", the colour line for x, and then six rows of eight x, 8 lines in all.
        lines = {std::to_string(width) + " " + std::to_string(height) + " 1 1", "x c #3366cc"};
        lines.resize(2 + height, std::string(width, 'x'));
        // The pointers refer to the strings in `lines`, so they are taken only when that vector
        // has its final size. A copied Xpm would still point into the original, and `lines` must
        // not change afterwards.
        for (const auto& line : lines) text.push_back(line.c_str());
    }
    std::vector<std::string> lines;
    std::vector<const char*> text;
};

TEST(DialogTest, PicturesFitTheirFrameAndIconsReachTheWindow) {
    constexpr int kSmall = 10, kLarge = 11;
    Xpm small(8, 6), large(600, 100), icon16(16, 16), icon32(32, 32);
    const char* const notXpm[] = {"no picture"};
    // Data that is not a picture gives a null handle, for bitmaps and icons alike.
    EXPECT_EQ(platform::ui::LoadXpmBitmap(notXpm), nullptr);
    EXPECT_EQ(platform::ui::LoadXpmIcon({notXpm}), nullptr);
    HBITMAP smallBitmap = platform::ui::LoadXpmBitmap(small.text.data());
    HBITMAP largeBitmap = platform::ui::LoadXpmBitmap(large.text.data());
    // One handle carries both sizes; which of them is used depends on where the icon is shown.
    HICON icon = platform::ui::LoadXpmIcon({icon16.text.data(), icon32.text.data()});
    ASSERT_NE(smallBitmap, nullptr);
    ASSERT_NE(largeBitmap, nullptr);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(platform::ui::LoadXpmBitmap(small.text.data()), smallBitmap) << "one handle per picture";

    CDialog dialog({9,
                    "Pictures",
                    150,
                    60,
                    {{ControlKind::Picture, kSmall, "", 5, 5, 40, 40},
                     {ControlKind::Picture, kLarge, "", 50, 5, 40, 40},
                     {ControlKind::DefPushButton, IDOK, "OK", 95, 44, 50, 14}}});
    UiTestDriver driver;
    driver.OnNextDialog([&](CDialog& d) {
        auto* smallFrame = dynamic_cast<CStatic*>(d.GetDlgItem(kSmall));
        auto* largeFrame = dynamic_cast<CStatic*>(d.GetDlgItem(kLarge));
        ASSERT_TRUE(smallFrame && largeFrame);
        // SetBitmap returns the picture shown before, here none.
        EXPECT_EQ(smallFrame->SetBitmap(smallBitmap), nullptr);
        EXPECT_EQ(smallFrame->GetBitmap(), smallBitmap);
        largeFrame->SetBitmap(largeBitmap);
        // The template gives dialog units, whose size in pixels depends on the font, so the
        // expected size is taken from the real widget.
        const QSize frame = largeFrame->GetWidget()->size();
        const QPixmap shownSmall = static_cast<QLabel*>(smallFrame->GetWidget())->pixmap(Qt::ReturnByValue);
        const QPixmap shownLarge = static_cast<QLabel*>(largeFrame->GetWidget())->pixmap(Qt::ReturnByValue);
        EXPECT_EQ(shownSmall.size(), QSize(8, 6)) << "a smaller picture keeps its size";
        EXPECT_EQ(shownLarge.width(), frame.width()) << "a larger one is scaled down to fit";
        // The picture is 600 by 100, so its proportions of 6 to 1 must survive the scaling: a
        // frame 60 pixels wide would show it as 60 by 10.
        EXPECT_EQ(shownLarge.height(), frame.width() / 6);

        // An icon in a frame: the system icon size, and in place of the bitmap.
        EXPECT_EQ(smallFrame->SetIcon(icon), nullptr);
        EXPECT_EQ(smallFrame->GetIcon(), icon);
        EXPECT_EQ(static_cast<QLabel*>(smallFrame->GetWidget())->pixmap(Qt::ReturnByValue).size(), QSize(32, 32));
        // Removing the icon hands it back and leaves the frame empty; the bitmap set earlier does
        // not come back.
        EXPECT_EQ(smallFrame->SetIcon(nullptr), icon);
        EXPECT_TRUE(static_cast<QLabel*>(smallFrame->GetWidget())->pixmap(Qt::ReturnByValue).isNull());

        EXPECT_EQ(d.SetIcon(icon, TRUE), nullptr);
        d.SetIcon(icon, FALSE);
        EXPECT_EQ(d.GetIcon(TRUE), icon);
        // The window's icon offers both the 16 and the 32 pixel picture.
        EXPECT_EQ(d.GetWidget()->windowIcon().availableSizes().size(), 2u);
        Click(d, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
}

// A desktop that cannot be reached is no desktop: nothing is shown and the process goes on, where
// the toolkit would end it. Each case runs in a fresh process, before anything started the toolkit.
TEST(UiApplicationTest, UnreachableDesktopsCountAsNone) {
    // This style starts the test program anew for each case instead of only forking, so the child
    // does not inherit a toolkit that earlier tests have already started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* platform;  // QT_QPA_PLATFORM, nullptr: not set
        const char* display;
        const char* wayland;
        bool desktop;
    } cases[] = {
        {"no X server on the display", nullptr, ":4711", nullptr, false},
        {"no X server at the address", nullptr, "127.0.0.1:4711", nullptr, false},
        {"X named, no display", "xcb", nullptr, nullptr, false},
        {"no display at all", nullptr, nullptr, "wayland-4711", false},
        {"no compositor", "wayland", nullptr, "/nonexistent/wayland-4711", false},
        {"offscreen", "offscreen", ":4711", nullptr, true},
    };
    for (const auto& c : cases) {
        // Null has to remove the variable, since the child would otherwise see the value from the
        // environment the tests were started in.
        auto set = [](const char* name, const char* value) {
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        // The statement runs in the child, so the changed variables never reach the other cases or
        // tests. The child reports through its exit code, 0 when both the detection and the dialog
        // behave as expected, and _exit leaves without running destructors. Where a desktop is
        // expected, the || skips DoModal, which would block with nobody there to close the dialog.
        EXPECT_EXIT(
            {
                set("QT_QPA_PLATFORM", c.platform);
                set("DISPLAY", c.display);
                set("WAYLAND_DISPLAY", c.wayland);
                const bool desktop = platform::ui::EnsureUiApplication();
                // Without a desktop a dialog ends at once, unshown (with one it would wait for a user).
                const bool unshown = c.desktop || CDialog({9, "Shown?", 100, 50, {}}).DoModal() == -1;
                _exit(desktop == c.desktop && unshown ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.name;
    }
}

}  // namespace
