// The PIN prompt with the imitated reader display: what the start words' TLV data, the keys, the
// count-down and the batch-signature words show; no digit on the display; where the window stands;
// PC keys on a PIN pad and on the keyboard reader; the PIN test's end.
#include "cardprompt/dialogs/pv_dlg.h"

#include "cardprompt/dialogs/prompt_text_format.h"
#include "cardprompt/pipe/prompt_window_pos.h"
#include "cardprompt/pictures/prompt_pictures.h"
#include "cardprompt/pipe/prompt_words.h"
#include "platform/ui/gdi.h"
#include "platform/ui/screen.h"
#include "testing/cardprompt/prompt_dialog_fixture.h"

namespace {

using namespace prompt_testing;
using platform::ui::testing::GrabWindow;
using platform::ui::testing::PressKey;
using registry_values::Root;

// Drives the PIN prompt through the window messages the application sends it and checks what it
// then shows and stores. Start opens a modeless prompt, sends the mode and then, if given, the
// start word with its TLV data; the tests go on with key words, batch-signature words or PC key
// presses. Time passes only when a test moves the fixture's clock, so count-down values are exact.
// The last test runs the prompt modally, because there the prompt must end by itself.
constexpr DWORD kPvStart = 0x20010000;
constexpr DWORD kMvStart = 0x30010000;
constexpr DWORD kDigitShown = 0x10200007;
constexpr DWORD kDigitHidden = 0x10100000;
constexpr DWORD kOk = 0x10100002;
constexpr DWORD kClear = 0x10100003;
constexpr int kPinPad = 3;

// Adds to the dialog fixture a way to start a prompt and two ways to read its reader picture. The
// picture is a stack of numbered layers: 0 is the PIN pad, 1 the keyboard, 2 the one shown for
// batch signatures, and the key marks follow from 3.
class PvDlgTest : public PromptDialogTest {
protected:
    // A modeless prompt started for `mode` (as the application does) with a start word and its data.
    std::unique_ptr<CPvDlg> Start(int mode, DWORD word, const std::vector<BYTE>& extra, int readerId = 1) {
        // The window must exist before the mode is sent, and the mode goes before the start word,
        // as the texts depend on both. Context(readerId) also decides the registry name under
        // which the position is kept.
        auto dialog = std::make_unique<CPvDlg>(Context(readerId));
        EXPECT_TRUE(dialog->Create(nullptr));
        dialog->SendMessage(WM_MODE_START, mode);
        // A word of 0 means that only the mode is sent, for tests that need no start data.
        // Otherwise the word's class picks the message: PIN change words go out as WM_MODE_MV2,
        // others as WM_MODE_PV2. The data travels as a pointer, which is enough because
        // SendMessage returns only after the word was handled.
        if (word != 0)
            dialog->SendMessage(PromptWordClass(word) == PP_CLASS_MV ? WM_MODE_MV2 : WM_MODE_PV2, word,
                                reinterpret_cast<LPARAM>(&extra));
        return dialog;
    }
    // Adds up the visibility flags of the mark layers, so a flag has to be 0 or 1 for the sum to
    // be a count. Layers up to 12 are included to catch marks beyond the seventh, and they must
    // all exist in the picture.
    static int VisibleMarks(CPvDlg& dialog) {
        int count = 0;
        for (int id = CPvDlg::kKeyMarkFirst; id <= 12; ++id) count += dialog.GetReaderPicture().FindLayer(id)->m_bVisible;
        return count;
    }
    static bool LayerShown(CPvDlg& dialog, int id) { return dialog.GetReaderPicture().FindLayer(id)->m_bVisible; }
};

TEST_F(PvDlgTest, StartDataSetsCountDownDescriptionAndReaderPicture) {
    // The two lengths lie on either side of the limit. In the longer text the last three letters
    // differ from the rest, so the expected result, 77 letters and three dots, shows exactly which
    // characters were replaced.
    const std::string text79(79, 'p');
    const std::string text80 = std::string(77, 'q') + "xyz";
    const std::vector<BYTE> prompt79(text79.begin(), text79.end());
    const std::vector<BYTE> prompt80(text80.begin(), text80.end());
    struct Case {
        const char* what;
        std::vector<BYTE> extra;
        int readerType;
        int seconds;
        std::string description;
    };
    // The start word leaves the count one below the time-out it carries: 30 shows as 29, and 255
    // as 254. A fixed length sits in the upper half of the first control byte, so 0x40 asks for 4
    // digits and 0x00 for no fixed length. A reader tag that is absent or has the wrong length
    // gives the unknown type, which is treated as a PIN pad.
    const Case cases[] = {
        {"no time-out on a PIN pad: 15 s, shown as 14", ReaderTag(kPinPad), kPinPad, 14,
         "Enter your PIN on the keypad of the card reader and confirm with OK."},
        {"no time-out on the keyboard reader: shown as 17", ReaderTag(0), 0, 17,
         "Enter your PIN on the keyboard and confirm with Enter."},
        {"a two-byte time-out counts as 255", Join({ReaderTag(kPinPad), Tlv(0x80, {0, 30})}), kPinPad, 254, ""},
        {"a one-byte time-out", Join({ReaderTag(kPinPad), Tlv(0x80, {30})}), kPinPad, 29, ""},
        {"fixed length 4 from the control byte", Join({ReaderTag(kPinPad), Tlv(0x52, {0x40})}), kPinPad, 14,
         "Enter your 4-digit PIN on the keypad of the card reader and confirm with OK."},
        {"fixed length 4 on the keyboard reader", Join({ReaderTag(0), Tlv(0x52, {0x40})}), 0, 17,
         "Enter your 4-digit PIN on the keyboard and confirm with Enter."},
        {"control byte 0: variable length", Join({ReaderTag(kPinPad), Tlv(0x52, {0x00})}), kPinPad, 14,
         "Enter your PIN on the keypad of the card reader and confirm with OK."},
        {"no reader tag: a PIN pad", {}, CPvDlg::kUnknownReaderType, 14, ""},
        {"a reader tag of another length: a PIN pad", Tlv(0x41, {0, 0}), CPvDlg::kUnknownReaderType, 14, ""},
        {"a prompt of 79 characters is shown whole", Join({ReaderTag(kPinPad), Tlv(0x50, prompt79)}), kPinPad, 14, text79},
        {"a prompt of 80 characters is cut to 77 and \"...\"", Join({ReaderTag(kPinPad), Tlv(0x50, prompt80)}), kPinPad, 14,
         std::string(77, 'q') + "..."},
        {"a truncated list is read up to its last whole item", Join({ReaderTag(kPinPad), {0x80, 5, 1}}), kPinPad, 14, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dialog = Start(1, kPvStart, c.extra);
        EXPECT_EQ(dialog->GetInputMode(), eInputModePv2);
        EXPECT_EQ(dialog->GetReaderType(), c.readerType);
        EXPECT_EQ(dialog->GetSecondsLeft(), c.seconds);
        // An empty description marks a case that is about something else, so the text is not
        // compared there.
        if (!c.description.empty()) {
            EXPECT_EQ(dialog->GetHeader().GetDescText(), c.description);
        }
        // The two reader pictures exclude each other. The test is on type 0 alone, so the unknown
        // type also gets the PIN pad.
        EXPECT_EQ(LayerShown(*dialog, 0), c.readerType != 0) << "PIN pad picture";
        EXPECT_EQ(LayerShown(*dialog, 1), c.readerType == 0) << "keyboard picture";
        EXPECT_FALSE(LayerShown(*dialog, 2));
        EXPECT_EQ(dialog->GetHeader().GetTitleText(), "PIN entry - Pinpad Reader 53");
        EXPECT_EQ(dialog->GetDisplay().GetText(),
                  " \n\r PIN: _\n\r \n\r Time left: " + std::to_string(c.seconds) + " s\n\r \n\r");
        dialog->DestroyWindow();
    }
}

// Follows one prompt through typing, overflow of the marks, clearing and running out of time. The
// steps build on each other, so a key added in the middle changes the counts expected further
// down.
TEST_F(PvDlgTest, EveryDigitIsAMaskAndTheMarksFollowTheKeys) {
    auto dialog = Start(1, kPvStart, Join({ReaderTag(kPinPad), Tlv(0x80, {30})}));
    Seconds(3);
    EXPECT_EQ(dialog->GetSecondsLeft(), 26);
    // A digit the reader sends in the clear is masked like a hidden one.
    dialog->SendMessage(WM_MODE_KEY, kDigitShown);
    dialog->SendMessage(WM_MODE_KEY, kDigitHidden);
    dialog->SendMessage(WM_MODE_KEY, kDigitShown);
    EXPECT_EQ(dialog->GetInputLine(), "$$$_");
    EXPECT_EQ(dialog->GetLines()[1], "PIN: $$$_");
    // The digit sent in the clear is 7, the low byte of kDigitShown. The search covers the whole
    // display text, so it works only while the count-down itself has no 7 in it; here it stands at
    // 5.
    EXPECT_EQ(dialog->GetDisplay().GetText().find('7'), std::string::npos);
    EXPECT_EQ(dialog->GetSecondsLeft(), 5) << "each digit restarts the count-down at 5";
    EXPECT_EQ(VisibleMarks(*dialog), 3);
    // Three keys light the layers 3, 4 and 5, so marks fill up from the lowest id.
    for (int id = 3; id <= 5; ++id) {
        EXPECT_TRUE(LayerShown(*dialog, id));
    }
    Keep(GrabWindow(*dialog), "pin_prompt_three_masks.png");
    Seconds(2);
    EXPECT_EQ(dialog->GetSecondsLeft(), 3);
    // Five more digits make eight in all. The key count goes on to 8 while the marks end with
    // layer 9, the seventh, which leaves layer 10 dark.
    for (int i = 0; i < 5; ++i) dialog->SendMessage(WM_MODE_KEY, kDigitHidden);
    EXPECT_EQ(dialog->GetKeyCount(), 8);
    EXPECT_EQ(VisibleMarks(*dialog), 7) << "the marks stop at seven";
    EXPECT_FALSE(LayerShown(*dialog, 10));
    dialog->SendMessage(WM_MODE_KEY, kClear);
    EXPECT_EQ(dialog->GetInputLine(), "_");
    EXPECT_EQ(VisibleMarks(*dialog), 0);
    // Six seconds are more than the 5 a digit grants, so a count that did not stop would be below
    // 0 here.
    Seconds(6);
    EXPECT_EQ(dialog->GetSecondsLeft(), 0) << "the count-down stops at 0";
    dialog->SendMessage(WM_MODE_KEY, 0x10100004);
    EXPECT_EQ(dialog->GetInputLine(), "_") << "a control key types nothing";
    // The key marks lie over the PIN pad picture.
    EXPECT_EQ(dialog->GetReaderPicture().GetLayers().back().m_nId, CPvDlg::kKeyMarkLast);
}

// The reader picture is smaller than its place in the dialog: around it the dialog's own background
// shows, as it does where no picture is (no band of black on its right and bottom edges).
TEST_F(PvDlgTest, AroundTheReaderPictureTheDialogsBackgroundShows) {
    // Compares the dialog with and without the picture control, pixel by pixel. Outside the bitmap
    // both must agree, inside they must differ.
    auto dialog = Start(1, kPvStart, Join({ReaderTag(kPinPad), Tlv(0x80, {30})}));
    CLayeredBitmapCtrl& picture = dialog->GetReaderPicture();
    const QImage* logo = platform::ui::ImageOfBitmap(LoadPromptBitmap(IDB_LOGO_PINPAD));
    ASSERT_NE(logo, nullptr);
    // The control's place is converted to dialog coordinates, because the grabbed images are
    // addressed from the dialog's own corner.
    const QRect place(picture.GetWidget()->mapTo(dialog->GetWidget(), QPoint(0, 0)), picture.GetWidget()->size());
    // Without a margin on both sides the loop below would have too little or nothing to compare
    // and could pass without proving anything.
    ASSERT_GT(place.width(), logo->width());
    ASSERT_GT(place.height(), logo->height());
    const QImage shown = GrabWindow(*dialog);
    Keep(shown, "pin_prompt_reader_picture.png");
    picture.ShowWindow(SW_HIDE);
    // No key, message or clock step lies between the two grabs, so a difference can only come from
    // the hidden picture.
    const QImage without = GrabWindow(*dialog);
    int differ = 0, black = 0;
    // QRect's bottom and right are the last pixels inside it, hence the "<=" in both loops.
    for (int y = place.top(); y <= place.bottom(); ++y)
        for (int x = place.left(); x <= place.right(); ++x) {
            // The bitmap is drawn from the upper left corner of its place, so its own pixels are
            // skipped and only the strips to the right and below are compared.
            if (x - place.left() < logo->width() && y - place.top() < logo->height()) continue;
            differ += shown.pixel(x, y) != without.pixel(x, y) ? 1 : 0;
            // The mask drops the alpha byte, which would keep opaque black from being 0. The
            // number only helps to read a failure.
            black += (shown.pixel(x, y) & 0xFFFFFF) == 0 ? 1 : 0;
        }
    EXPECT_EQ(differ, 0) << black << " of them black";
    // The picture itself is drawn where it lies.
    EXPECT_NE(shown.copy(place.left(), place.top(), logo->width(), logo->height()),
              without.copy(place.left(), place.top(), logo->width(), logo->height()));
}

// Walks a PIN change through its modes, old PIN, new PIN and repetition, where OK moves one step
// on. Where the data says that no old PIN is needed, the walk begins at the new one.
TEST_F(PvDlgTest, PinChangeMovesOldNewAndAgainOnOk) {
    struct Case {
        const char* what;
        std::vector<BYTE> extra;
        int firstMode;
        std::string newDescription;
    };
    // Tag 0x51 carries the shortest and longest length and counts only with two bytes, so {4, 8}
    // gives "4 to 8 digits" and {4} gives nothing. In the second case the length then comes from
    // 0x52, whose 0x60 means 6.
    const Case cases[] = {
        {"old PIN first, new PIN of 4 to 8 digits", Join({ReaderTag(kPinPad), Tlv(0x51, {4, 8}), Tlv(0x80, {20})}),
         eInputModeMv2OldPin, "Enter your new PIN of 4 to 8 digits on the keypad of the card reader and confirm with OK."},
        {"fixed length 6, a min/max of the wrong length ignored",
         Join({ReaderTag(kPinPad), Tlv(0x51, {4}), Tlv(0x52, {0x60}), Tlv(0x80, {20})}), eInputModeMv2OldPin,
         "Enter your new 6-digit PIN on the keypad of the card reader and confirm with OK."},
        {"no old PIN when the control's bytes 1 and 2 agree", Join({ReaderTag(0), Tlv(0x52, {0x00, 1, 1}), Tlv(0x80, {20})}),
         eInputModeMv2NewPin, "Enter your new PIN on the keyboard and confirm with Enter."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dialog = Start(3, kMvStart, c.extra);
        EXPECT_EQ(dialog->GetHeader().GetTitleText(), "PIN change - Pinpad Reader 53");
        EXPECT_EQ(dialog->GetInputMode(), c.firstMode);
        if (c.firstMode == eInputModeMv2OldPin) {
            dialog->SendMessage(WM_MODE_KEY, kDigitHidden);
            EXPECT_EQ(dialog->GetLines()[1], "Old PIN: $_");
            dialog->SendMessage(WM_MODE_KEY, kOk);
            EXPECT_EQ(dialog->GetInputMode(), eInputModeMv2NewPin);
            // The digit before had cut the count to 5, so 20 proves that OK set it anew. Unlike
            // after a start word, the full time-out is seen.
            EXPECT_EQ(dialog->GetSecondsLeft(), 20) << "OK restarts at the initial time-out";
            EXPECT_EQ(dialog->GetInputLine(), "_");
        }
        // By now both paths stand at the new PIN, with or without the old PIN step, so one check
        // serves all cases.
        EXPECT_EQ(dialog->GetHeader().GetDescText(), c.newDescription);
        dialog->SendMessage(WM_MODE_KEY, kDigitHidden);
        EXPECT_EQ(dialog->GetLines()[1], "New PIN: $_");
        dialog->SendMessage(WM_MODE_KEY, kOk);
        EXPECT_EQ(dialog->GetInputMode(), eInputModeMv2NewPin2);
        EXPECT_EQ(dialog->GetLines()[1], "Repeat: _");
        EXPECT_EQ(VisibleMarks(*dialog), 0);
        dialog->SendMessage(WM_MODE_KEY, kOk);
        EXPECT_EQ(dialog->GetInputMode(), eInputModeMv2NewPin2) << "OK after the third step changes nothing";
        dialog->DestroyWindow();
    }
}

// The batch-signature words carry their number directly in the last message parameter: seconds for
// the start of the PIN entry, signatures for the count. No TLV data is involved.
TEST_F(PvDlgTest, BatchSignatureCountPinAndRemaining) {
    auto dialog = Start(0, 0, {});
    EXPECT_EQ(dialog->GetHeader().GetTitleText(), "Batch signature - Pinpad Reader 53");
    dialog->SendMessage(WM_MODE_STACK_PIN, PP_FUNC_STACK_PIN_COUNT_START, 0);
    EXPECT_EQ(dialog->GetInputMode(), eInputModeStackPinCount);
    // -2 stands for a count-down that is switched off. It must survive passing seconds unchanged,
    // and its display line stays empty.
    EXPECT_EQ(dialog->GetSecondsLeft(), -2);
    EXPECT_EQ(dialog->GetLines()[3], "") << "no count-down shown";
    EXPECT_TRUE(LayerShown(*dialog, 2));
    Seconds(2);
    EXPECT_EQ(dialog->GetSecondsLeft(), -2);
    dialog->SendMessage(WM_MODE_STACK_PIN, PP_FUNC_STACK_PIN_START, 30);
    EXPECT_EQ(dialog->GetInputMode(), eInputModeStackPin);
    // The time-out appears whole here, 30 and not 29 as after a PIN start word.
    EXPECT_EQ(dialog->GetLines()[3], "Time left: 30 s");
    dialog->SendMessage(WM_MODE_KEY, kDigitHidden);
    EXPECT_EQ(dialog->GetLines()[1], "PIN: $_");
    dialog->SendMessage(WM_MODE_STACK_PIN, PP_FUNC_STACK_PIN_COUNT, 5);
    EXPECT_EQ(dialog->GetInputMode(), eInputModeStackPinRemaining);
    EXPECT_EQ(dialog->GetLines()[2], "Signatures left: 5");
    EXPECT_EQ(dialog->GetHeader().GetDescText(), "Number of signatures still allowed with this PIN entry.");
    Keep(GrabWindow(*dialog), "pin_prompt_batch_count.png");
    dialog->SendMessage(WM_MODE_STACK_PIN, 0x15, 0);
    EXPECT_EQ(dialog->GetInputMode(), eInputModeStackPinRemaining) << "an unknown function changes nothing";
}

TEST_F(PvDlgTest, WindowStandsWhereItWasSavedWhenItFits) {
    CRect area;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    struct Case {
        const char* what;
        int readerId;
        Root root;
        DWORD saved;  // 0xFFFFFFFF: none
        bool centred;
    };
    // A saved position holds the left edge in the upper 16 bits and the top edge in the lower
    // ones, so (100 << 16) | 50 means left 100, top 50. The halves are signed: 0xFFF0 in the last
    // case is -16. A left edge equal to the work area's right edge is already outside.
    const Case cases[] = {
        {"none saved: centred", 1, Root::User, 0xFFFFFFFF, true},
        {"none saved, reader 3: centred 40 pixels further", 3, Root::User, 0xFFFFFFFF, true},
        {"saved by the user", 1, Root::User, (100u << 16) | 50, false},
        {"saved for the machine only", 2, Root::Machine, (100u << 16) | 50, false},
        {"beyond the work area: centred", 1, Root::User, (static_cast<DWORD>(area.right) << 16) | 50, true},
        {"a negative left edge: centred", 1, Root::User, 0xFFF00010, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "DisplayPinPos" + std::to_string(c.readerId);
        // Several cases share reader 1, and each one ends by saving a position. Both roots are
        // cleared first so that no case finds what an earlier one left.
        registry_values::DeleteValue(Root::User, kProductKey, name);
        registry_values::DeleteValue(Root::Machine, kProductKey, name);
        if (c.saved != 0xFFFFFFFF) {
            ASSERT_TRUE(registry_values::WriteDword(c.root, kProductKey, name, c.saved));
        }
        auto dialog = Start(1, 0, {}, c.readerId);
        CRect rect;
        dialog->GetWindowRect(&rect);
        if (c.centred) {
            // Centred before it was shown, when its frame (two pixels a side) was not yet counted.
            EXPECT_NEAR(rect.left, area.right / 2 - rect.Width() / 2 + (c.readerId - 1) * 20, 2);
            // Prompts of different readers are shifted by 20 pixels per id so that they don't
            // cover each other: reader 1 is not moved, reader 3 by (3 - 1) * 20 = 40.
            EXPECT_NEAR(rect.top, area.bottom / 2 - rect.Height() / 2 + (c.readerId - 1) * 20, 2);
        } else {
            EXPECT_EQ(rect.left, 100);
            EXPECT_EQ(rect.top, 50);
        }
        dialog->MoveWindow(30, 40, rect.Width(), rect.Height());
        dialog->SendMessage(WM_MODE_SAVE_WIN_POS);
        // Left 30 and top 40 are packed as on reading, which gives 0x001E0028. The user's root
        // receives the value even when the position came from the machine's.
        EXPECT_EQ(registry_values::GetDword(Root::User, kProductKey, name, 0), (30u << 16) | 40);
        EXPECT_EQ(registry_values::GetDword(Root::Machine, kProductKey, name, 0xFFFFFFFF),
                  c.root == Root::Machine ? c.saved : 0xFFFFFFFF)
            << "the user's process never writes the machine's value";
        dialog->DestroyWindow();
    }
}

TEST_F(PvDlgTest, PcKeysOnAPinPadOnlyWarn) {
    auto dialog = Start(1, kPvStart, ReaderTag(kPinPad));
    // Types the keys 1 to 5 at 200 ms intervals. Messages are pumped after each step so that
    // timers that came due are handled before the next key.
    for (int i = 0; i < 5; ++i) {
        PressKey(*dialog, '1' + i);
        clock_.Advance(200);
        platform::ui::PumpWaitingMessages();
    }
    EXPECT_EQ(dialog->GetInputLine(), "_") << "swallowed";
    EXPECT_TRUE(sounds_.empty());
    EXPECT_TRUE(dialog->GetKeyWarning().IsShown());
    Keep(GrabWindow(dialog->GetKeyWarning()), "key_warning.png");
    // The loop already ended 200 ms after the fifth key, so this makes 1900 ms, just short of two
    // seconds. The next step reaches 2100 ms.
    clock_.Advance(1700);
    platform::ui::PumpWaitingMessages();
    EXPECT_TRUE(dialog->GetKeyWarning().IsShown()) << "up until two seconds after the fifth key";
    clock_.Advance(200);
    platform::ui::PumpWaitingMessages();
    EXPECT_FALSE(dialog->GetKeyWarning().IsShown());
}

TEST_F(PvDlgTest, KeyboardReaderKeysAreReaderKeys) {
    auto dialog = Start(3, kMvStart, Join({ReaderTag(0), Tlv(0x80, {20})}));
    struct Case {
        UINT key;
        int mode;
        std::string input;
        std::string sound;
    };
    // The cases share one dialog and must keep their order, as each starts in the mode the one
    // before left. The multiply key counts as a digit, Enter and Tab both as OK; Escape and a
    // letter change neither mode nor input and differ only in their sound.
    const Case cases[] = {
        {VK_MULTIPLY, eInputModeMv2OldPin, "$_", "VRNX_NumKey"},
        {VK_RETURN, eInputModeMv2NewPin, "_", "VRNX_NumKey"},
        {VK_TAB, eInputModeMv2NewPin2, "_", "VRNX_NumKey"},
        {VK_ESCAPE, eInputModeMv2NewPin2, "_", "VRNX_PvStop"},
        {'A', eInputModeMv2NewPin2, "_", "VRNX_KeyError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Emptied before each key so that the comparison below also fails when a key plays two
        // sounds or none.
        sounds_.clear();
        PressKey(*dialog, c.key);
        EXPECT_EQ(dialog->GetInputMode(), c.mode);
        EXPECT_EQ(dialog->GetInputLine(), c.input);
        EXPECT_EQ(sounds_, std::vector<std::string>{c.sound});
    }
    EXPECT_FALSE(dialog->GetKeyWarning().IsShown());
}

// Runs the prompt with DoModal, which blocks until the dialog ends. The checks therefore sit in a
// callback that must be registered before the call.
TEST_F(PvDlgTest, TheTestEndsAfterTenSecondsAndSavesItsPosition) {
    CPvDlg test(Context(4));
    // The mode is set on the object beforehand, since no mode message can be sent before the modal
    // loop runs.
    test.SetMode(6);
    ui_.OnNextDialog([&](CDialog&) {
        EXPECT_EQ(test.GetInputMode(), eInputModeDimTest);
        EXPECT_EQ(test.GetLines()[2], "Test ends in 10 s");
        EXPECT_EQ(test.GetHeader().GetTitleText(), "PIN prompt test");
        // Nine seconds leave the dialog open at "1 s" and the tenth ends it, which pins the end to
        // the exact second.
        Seconds(9);
        EXPECT_TRUE(test.IsRunning());
        EXPECT_EQ(test.GetLines()[2], "Test ends in 1 s");
        Seconds(1);
        EXPECT_FALSE(test.IsRunning());
    });
    EXPECT_EQ(test.DoModal(), IDOK);
    // The name ends in 4 from Context(4). Only the presence of a value is checked, with 0xFFFFFFFF
    // as the answer for none.
    EXPECT_NE(registry_values::GetDword(Root::User, kProductKey, "DisplayPinPos4", 0xFFFFFFFF), 0xFFFFFFFFu);
}

}  // namespace
