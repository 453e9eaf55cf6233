/*
 * Drives small dialogs and controls through a UI test driver and compares pixels, texts and
 * positions with expected values. A handler is queued first with OnNextDialog or
 * OnNextFolderBrowser; the modal call that follows runs it while the window is open, so the
 * handler holds most of the checks. Files and registry values live under the fixture's temporary
 * root, whose "c" folder stands for drive C:. Timed behaviour runs on a fake clock, so no test
 * waits in real time.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/pages/dib_static.h"
#include "devcenter/pages/dir_dialog.h"
#include "devcenter/pages/progress_dlg.h"
#include "devcenter/pages/wait_for_reader_change_names_dlg.h"
#include "devcenter/pictures/link_cursor.h"
#include "devcenter/shell/progress_ctrl_st.h"
#include "platform/base/root.h"
#include "platform/ui/dialog.h"
#include "platform/ui/messages.h"
#include "platform/ui/picture.h"
#include "platform/ui/progress_ctrl.h"
#include "platform/ui/ui_application.h"
#include "testing/fake_clock.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace t = platform::ui::testing;

// A 24-bit bitmap file of `width` x 2 pixels (bottom row first), each row padded to 4 bytes.
std::string BitmapFile(int width, const std::string& pixelBits) {
    // 54 bytes are the 14-byte file header and the 40-byte info header. Fields not written below
    // stay 0, which also means uncompressed pixels.
    std::string header(54, '\0');
    // Writes the lowest byte first, as the format wants: put(10, 54, 4) gives 36 00 00 00 in hex.
    auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) header[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
    };
    header[0] = 'B';
    header[1] = 'M';
    put(2, static_cast<std::uint32_t>(54 + pixelBits.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(width), 4);
    // A positive height means the rows are stored from the bottom up, so the first four bytes of
    // pixelBits are the lower row.
    put(22, 2, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    // The pixel bytes are appended as given: the caller supplies the padding, for width 1 three
    // colour bytes and one filler.
    return header + pixelBits;
}

class SmallDialogsTest : public testing_support::TempRootTest {
protected:
    // The language file must be in place before the language manager starts. It is the German one,
    // which is why a test below expects "Bitte warten".
    void SetUp() override {
        ASSERT_TRUE(platform::ui::EnsureUiApplication());
        ASSERT_TRUE(testing_support::CopyLanguageFiles(testing_support::SystemFolder(root()), {"KVSU_DE.lan"}));
        ASSERT_TRUE(StartLanguageManager());
    }
    // The name is relative to drive C: of the temporary root. Folders in it must exist already,
    // since the stream creates none; binary mode keeps the bytes unchanged.
    void WriteFile(const std::string& name, const std::string& bytes) {
        std::ofstream(root() / "c" / name, std::ios::binary) << bytes;
    }
    t::UiTestDriver ui_;
};

TEST_F(SmallDialogsTest, LogoTakesTheButtonFaceForPureRedAlsoAcrossRowPadding) {
    // Two rows of one pixel each, padded to 4 bytes: blue (bottom), then green. The bits are read in
    // 3-byte groups from their start, so the second group is the bottom row's padding byte and the
    // green pixel's blue and green bytes: 00 00 FF, pure red as the file lies, and recoloured.
    const std::string bits = std::string("\xFF\x00\x00\x00", 4) + std::string("\x00\xFF\x00\x00", 4);
    WriteFile("logo.bmp", BitmapFile(1, bits));
    WriteFile("plain.bmp", BitmapFile(1, std::string("\x00\x00\xFF\x00", 4) + std::string("\x00\x00\xFF\x00", 4)));
    WriteFile("text.bmp", "no bitmap at all, just some text");
    CDib dib;
    EXPECT_FALSE(dib.Load("C:\\missing.bmp"));
    EXPECT_FALSE(dib.Load("C:\\text.bmp"));
    // Both failed loads, the missing file and the text file, must leave the object without a
    // picture.
    EXPECT_TRUE(dib.IsEmpty());
    ASSERT_TRUE(dib.Load("C:\\plain.bmp"));
    EXPECT_EQ(dib.GetSize().cx, 1);
    EXPECT_EQ(dib.GetSize().cy, 2);
    EXPECT_EQ(dib.GetPaletteSize(), 0);
    // The image is looked up again after the second Load below, because that Load gives the object
    // another bitmap.
    const QImage* image = platform::ui::ImageOfBitmap(dib.GetBitmap());
    ASSERT_NE(image, nullptr);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const QRgb faceRgb = qRgb(GetRValue(face), GetGValue(face), GetBValue(face));
    // The bottom row's red is the first group: the dialog's face. The top row's red starts after the
    // padding byte, off the groups' grid, and stays.
    EXPECT_EQ(image->pixel(0, 1) & 0xFFFFFF, faceRgb & 0xFFFFFF);
    // In plain.bmp the groups are 00 00 FF, then 00 00 00, then the two left-over bytes FF 00, so
    // no group after the first is pure red.
    EXPECT_EQ(image->pixel(0, 0) & 0xFFFFFF, 0xFF0000u);
    ASSERT_TRUE(dib.Load("C:\\logo.bmp"));
    image = platform::ui::ImageOfBitmap(dib.GetBitmap());
    EXPECT_EQ(image->pixel(0, 1) & 0xFFFFFF, 0x0000FFu);  // the bottom row's blue stays
    // The green pixel's red byte is the seventh byte, behind the recoloured second group, so red
    // stays 0 while the other two channels change.
    EXPECT_EQ(image->pixel(0, 0) & 0xFFFFFF, qRgb(0, GetGValue(face), GetBValue(face)) & 0xFFFFFF);
}

TEST_F(SmallDialogsTest, BitmapProgressBarFillsItsDonePartAndProgressDialogSteps) {
    // An XPM picture: 2 x 2 pixels, one colour, one character per pixel. A single strong green
    // makes the tiled part easy to tell from the background.
    static const char* const kTile[] = {"2 2 1 1", "g c #00C000", "gg", "gg"};
    constexpr int kBar = 300;
    CDialog dialog({300, "Bars", 120, 40, {{ControlKind::Painted, kBar, "", 5, 5, 100, 12}}});
    // Declared outside the handler because it is attached to the dialog's control and must last
    // until DoModal returns.
    CProgressCtrlST bar;
    ui_.OnNextDialog([&](CDialog& d) {
        ASSERT_TRUE(bar.SubclassDlgItem(kBar, &d));
        bar.SetRange(-10, 10);
        // 50 lies above the range and is cut to 10. Position 0 is then (0 + 10) x 100 / 20 = 50
        // percent.
        bar.SetPos(50);
        EXPECT_EQ(bar.GetPos(), 10);
        bar.SetPos(0);
        EXPECT_EQ(bar.GetPercent(), 50);
        bar.SetBitmap(platform::ui::LoadXpmBitmap(kTile));
        const QImage shown = t::GrabWindow(bar);
        // At 50 percent a quarter of the width lies inside the done part and three quarters lies
        // outside it. The middle of the height keeps clear of the border.
        EXPECT_EQ(shown.pixel(shown.width() / 4, shown.height() / 2) & 0xFFFFFF, 0x00C000u);  // done: the tile
        EXPECT_NE(shown.pixel(shown.width() * 3 / 4, shown.height() / 2) & 0xFFFFFF, 0x00C000u);
        // The old position 0 is pulled up to 5, the lower end of 5..6, so the percentage is 0;
        // position 6 is then the upper end.
        bar.SetRange(5, 5);  // keeps a width of 1; the part done counts from the lower end
        EXPECT_EQ(bar.GetPercent(), 0);
        bar.SetPos(6);
        EXPECT_EQ(bar.GetPercent(), 100);
    });
    dialog.DoModal();

    // This dialog is modeless: Create returns at once, so the test drives it directly and has to
    // destroy the window itself.
    CProgressDlg progress;
    ASSERT_TRUE(progress.Create());
    progress.Start(4);
    progress.Step();
    progress.Step();
    EXPECT_EQ(progress.GetStepsDone(), 2);
    EXPECT_EQ(dynamic_cast<CProgressCtrl*>(progress.GetDlgItem(IDC_PROGRESS_BAR))->GetPos(), 2);
    EXPECT_EQ(progress.GetWindowText(), "Bitte warten");
    progress.DestroyWindow();
}

TEST_F(SmallDialogsTest, LinkCursorIsTheGeldKartesWhereItsLogOrFlagIsThere) {
    EXPECT_EQ(HyperlinkCursorId(), IDC_CURSOR_HAND);
    registry_values::WriteDword(registry_values::Root::Machine, "Software\\VARNOX\\Kavira Base Components",
                                "vintaFlag", 1);
    // The value is written after the first call, so this passes only if the cursor is chosen anew
    // on each call.
    EXPECT_EQ(HyperlinkCursorId(), IDC_CURSOR_HAND_GK);
}

TEST_F(SmallDialogsTest, ReaderNameWaitFillsItsBarIn71StepsThenEndsByItself) {
    // Set up before the dialog exists, so that its timer runs on this clock from the start.
    testing_support::FakeClock clock;
    std::vector<int> positions;
    ui_.OnNextDialog([&](CDialog& d) {
        EXPECT_EQ(d.GetWindowText(), GetLanguageManager().GetText("APP_NAME_NORMAL"));
        EXPECT_EQ(d.GetDlgItemText(IDC_CH_NAMES_GROUP), GetLanguageManager().GetText("DLG_WAIT_FOR_READER_CH_NAMES_GRP"));
        auto* bar = dynamic_cast<CProgressCtrl*>(d.GetDlgItem(IDC_CH_NAMES_PROGRESS));
        ASSERT_NE(bar, nullptr);
        int lower = -1, upper = -1;
        bar->GetRange(lower, upper);
        EXPECT_EQ(std::make_pair(lower, upper), std::make_pair(0, 70));
        // The loop below must still see all 71 ticks after this command, and DoModal must still
        // return IDOK.
        d.OnCommand(IDCANCEL);  // Escape: nothing to cancel
        // The limit of 80 is above the expected 71, so a dialog that never ends fails the size
        // check instead of hanging the test.
        for (int step = 0; step < 80 && d.IsRunning(); ++step) {
            clock.Advance(100);
            // Advancing the clock alone is not enough: the timer message is handled only when
            // messages are pumped.
            platform::ui::PumpWaitingMessages();
            positions.push_back(bar->GetPos());
            // A picture is saved only when the environment names a folder; 35 is the middle of the
            // run.
            if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"); folder && step == 35)
                t::SaveScreenshot(d, std::string(folder) + "/reader_name_wait.png");
        }
    });
    EXPECT_EQ(CWaitForReaderChangeNamesDlg().DoModal(), IDOK);
    // 71 ticks of 100 ms: the bar runs 0..70 and the dialog ends with the last one.
    ASSERT_EQ(positions.size(), 71u);
    // The first tick leaves the bar at 0, so the entry at index n holds position n.
    EXPECT_EQ(positions.front(), 0);
    EXPECT_EQ(positions[35], 35);
    EXPECT_EQ(positions.back(), 70);
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

// A browser for folders that hold a transfer file, as the transfer-file dialogs ask for one.
class TransferFolderDialog : public CDirDialog {
protected:
    // The result decides whether OK is enabled, and the status text is set on both outcomes. A
    // path that cannot be mapped counts as a folder without the file.
    BOOL SelChanged(const std::string& path, std::string& status) override {
        const auto folder = platform::MapWindowsPath(path);
        const bool holds = folder && std::filesystem::exists(*folder / "x.vrnx");
        status = holds ? "x.vrnx" : "No transfer file here";
        return holds;
    }
};

TEST_F(SmallDialogsTest, FolderBrowserEnablesOkByItsCheckAndShowsItsStatus) {
    for (const char* folder : {"Daten/mit", "Daten/ohne", "Andere"})
        std::filesystem::create_directories(root() / "c" / folder);
    WriteFile("Daten/mit/x.vrnx", "transfer");
    // This folder passes the file check too, so only its place outside the root folder can disable
    // OK for it later.
    WriteFile("Andere/x.vrnx", "transfer");
    // A backslash goes only where the path keeps its meaning without it: a drive root, a lone
    // backslash and a share root keep theirs.
    const std::pair<const char*, const char*> trimmed[] = {
        {"C:\\Daten\\mit\\", "C:\\Daten\\mit"}, {"C:\\", "C:\\"}, {"\\", "\\"},
        {"\\\\server\\share\\", "\\\\server\\share\\"}, {"C:\\Daten", "C:\\Daten"},
    };
    for (const auto& [folder, expected] : trimmed) EXPECT_EQ(WithoutTrailingBackslash(folder), expected) << folder;

    TransferFolderDialog dialog;
    dialog.m_strInitDir = "C:\\Daten\\mit\\";
    // Acts as the root of the browser: folders outside it are refused, and a root that does not
    // exist opens no browser.
    dialog.m_strSelDir = "C:\\Daten";
    // The umlaut is one byte. The escape ends at "h" because that is no hex digit; before a letter
    // from a to f the literal would have to be split.
    dialog.m_strWindowTitle = "Transferdatei w\xe4hlen";
    dialog.m_bStatus = TRUE;
    ui_.OnNextFolderBrowser([](t::FolderBrowser& browser) {
        EXPECT_EQ(browser.Caption(), "Transferdatei w\xe4hlen");
        EXPECT_TRUE(browser.OkEnabled()) << "the initial folder, without its backslash, holds one";
        EXPECT_EQ(browser.StatusText(), "x.vrnx");
        ASSERT_TRUE(browser.Select("C:\\Daten\\ohne"));
        EXPECT_FALSE(browser.OkEnabled());
        EXPECT_EQ(browser.StatusText(), "No transfer file here");
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            browser.SaveScreenshot(std::string(folder) + "/folder_browser_refused.png");
        // A refused OK leaves the browser open, so the handler can go on selecting.
        EXPECT_FALSE(browser.ClickOk());
        ASSERT_TRUE(browser.Select("C:\\Andere"));
        EXPECT_FALSE(browser.OkEnabled()) << "outside the root folder, whatever it holds";
        // A missing folder cannot be selected at all, unlike an existing one that only disables
        // OK.
        EXPECT_FALSE(browser.Select("C:\\Daten\\missing"));
        ASSERT_TRUE(browser.Select("C:\\Daten\\mit"));
        EXPECT_TRUE(browser.OkEnabled());
        EXPECT_TRUE(browser.ClickOk());
    });
    ASSERT_TRUE(dialog.BrowseForFolder(nullptr));
    EXPECT_EQ(dialog.m_strPath, "C:\\Daten\\mit");

    ui_.OnNextFolderBrowser([](t::FolderBrowser& browser) {
        EXPECT_EQ(browser.Caption(), "Open");
        EXPECT_EQ(browser.StatusText(), "") << "no status line asked for";
        browser.Cancel();
    });
    // With neither title nor status asked for, the browser gets the caption "Open" and an empty
    // status; cancelling makes the call return FALSE.
    TransferFolderDialog plain;
    EXPECT_FALSE(plain.BrowseForFolder(nullptr));
    // A root folder that is none: no browser at all.
    TransferFolderDialog rootless;
    rootless.m_strSelDir = "C:\\Nirgends";
    EXPECT_FALSE(rootless.BrowseForFolder(nullptr));
    // Two browsers were opened in this test; the call with the missing root must not add a third.
    EXPECT_EQ(ui_.FileDialogs().size(), 2u);
}

}  // namespace
