/*
 * Checks the log page in two stages. The GkApiLogTest cases build records in memory and compare
 * pages, kinds and field formats with exact texts; kTemplate, FiveRecords and kGolden belong
 * together, and a change to one needs the others looked at. The GkApiViewTest cases work on a
 * temporary root with template and log files and drive the dialogs through ui_, whose answers must
 * be queued before the call that opens a window, because that call returns only after the window
 * has closed.
 */
#include "devcenter/pages/gkapi_html_log.h"

#include <gtest/gtest.h>
#include <QImage>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/data/file_access.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "testing/devcenter/pages_test_root.h"
#include "devcenter/pages/prop_page_vinta_gk.h"
#include "platform/ui/html_view.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/ui_application.h"
#include "testing/temp_root.h"
#include "testing/ui/ui_test_driver.h"

namespace {

namespace fs = std::filesystem;
namespace t = platform::ui::testing;

using Record = std::string;

// Zeros alone make a record of kind kException, so the helpers below set just the bytes that their
// kind and the expected texts need.
Record Blank() { return Record(kGkApiRecordSize, '\0'); }
// Replaces as many bytes as it puts in, so the record keeps its size as long as they end inside
// it. Bytes with a zero among them must come as a std::string with a length, since a plain literal
// ends at its first zero.
void Put(Record& r, std::size_t at, const std::string& bytes) { r.replace(at, bytes.size(), bytes); }
// The pointer is good only while the string lives; a temporary lasts to the end of the full
// expression, which is enough for the calls below.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Pictures are saved only when the environment variable names a folder; otherwise this does
// nothing.
void KeepScreenshot(CDialog& dialog, const std::string& name) {
    if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
        t::SaveScreenshot(dialog, std::string(folder) + "/" + name + ".png");
}

// An error record whose merchant text is markup that spells a placeholder and the block's tags.
Record ErrorRecord() {
    Record r = Blank();
    // A byte 0 that is not zero makes the error; bytes 3 to 5 give ERR_FCODE.
    Put(r, 0, "\x11\x02\x03\x0A\x0B\x0C");
    Put(r, 18, "<b>A&B</b>[RECID]</GKAPI>");
    // Four bytes of date and three of time in one piece: 15.03.2024 and 12:34:56.
    Put(r, 66, "\x20\x24\x03\x15\x12\x34\x56");
    r[73] = 2;  // neither form: an error record all the same
    return r;
}

// Byte 73 stays 0 and byte 119 is set, which together select the short form. The amount reads
// "12,34", the date "16.12.2026".
Record ShortForm() {
    Record r = Blank();
    Put(r, 79, std::string("\x00\x12\x34", 3));
    Put(r, 103, "\x20\x26\x12\x16");
    r[119] = 1;
    // Offset 17 of the card block is WKZ; the "<" shows whether it is escaped.
    Put(r, 119 + 17, "E<R");
    return r;
}

// Byte 73 is 1 and byte 339 is set, which together select the long form. The amount at 91 is
// AGG_BETRAG, "123,45".
Record LongForm() {
    Record r = Blank();
    r[73] = 1;
    Put(r, 74, "\xAA\xBB\xCC");
    Put(r, 91, "\x01\x23\x45");
    // The used length: POS2 shows the three bytes put at 74 and none of the zeros behind them.
    r[329] = 3;
    r[339] = 5;
    // OSTYP, which only the long form has.
    r[339 + 23] = 7;
    return r;
}

// The error byte on top of a booking makes kErrorOk0. The amount 00 00 05 has to keep a zero ahead
// of the comma: "0,05".
Record ErrorShortForm() {
    Record r = ShortForm();
    Put(r, 0, std::string("\x01\x00\x00\x01\x02\x03", 6));
    Put(r, 79, std::string("\x00\x00\x05", 3));
    return r;
}

// "dropped" stands in the block but in no row template, so it vanishes. [WKZ] in the error row and
// [POS5] in the short form have no value and must stay as text. The second block has a template
// for OK0 alone, and the last "<GKAPI>" is never closed, so it is no block.
const char kTemplate[] =
    "<html><body><table>\n"
    "<GKAPI>dropped<ERROR><tr><td>[RECID] E [ERR_FTPHASE] [ERR_HAENDLER_TEXT] "
    "<a href=\"mailto:x?subject=[ERR_HAENDLER_TEXT_MAIL]\">m</a> [ERR_DATUM] [ERR_ZEIT] [WKZ]</td></tr>\n"
    "</ERROR><OK0><tr><td>[RECID] OK0 [BETRAG] [DATUM] [WKZ] [POS5]</td></tr>\n"
    "</OK0><OK1><tr><td>[RECID] OK1 [AGG_BETRAG] [OSTYP] [POS2]</td></tr>\n"
    "</OK1><ERROR_OK0><tr><td>[RECID] EOK0 [ERR_FCODE] [BETRAG]</td></tr>\n"
    "</ERROR_OK0><EXCEPTION><tr><td>[RECID] X</td></tr>\n"
    "</EXCEPTION></GKAPI></table>\n"
    "<GKAPI><OK0>again [RECID]\n</OK0></GKAPI><p>[RECID] <GKAPI>open only</p>\n"
    "</body></html>\n";

// Two blanks in a row come from a hex field that ends with one and the template's own, as in "07
// AA". The second block gives "again 2": a record keeps its number in the log even when others
// leave no row. The record text "[RECID]" is not filled in, and its "</GKAPI>" ends nothing.
const char kGolden[] =
    "<html><body><table>\n"
    "<tr><td>1 E 11 &lt;b&gt;A&amp;B&lt;/b&gt;[RECID]&lt;/GKAPI&gt; "
    "<a href=\"mailto:x?subject=%3Cb%3EA%26B%3C%2Fb%3E%5BRECID%5D%3C%2FGKAPI%3E\">m</a> 15.03.2024 12:34:56 [WKZ]"
    "</td></tr>\n"
    "<tr><td>2 OK0 12,34 16.12.2026 E&lt;R [POS5]</td></tr>\n"
    "<tr><td>3 OK1 123,45 07  AA BB CC </td></tr>\n"
    "<tr><td>4 EOK0 01 02 03  0,05</td></tr>\n"
    "<tr><td>5 X</td></tr>\n"
    "</table>\n"
    "again 2\n"
    "<p>[RECID] <GKAPI>open only</p>\n"
    "</body></html>\n";

// The order gives the numbers 1 to 5 in kGolden.
std::string FiveRecords() { return ErrorRecord() + ShortForm() + LongForm() + ErrorShortForm() + Blank(); }

TEST(GkApiLogTest, PageFromCraftedRecordsWithMarkupMatchesGolden) {
    EXPECT_EQ(BuildGkApiPage(kTemplate, FiveRecords()), kGolden);
    // No records: every block vanishes, the rest stays; a template without blocks is the page.
    EXPECT_EQ(BuildGkApiPage("<p>a</p><GKAPI><OK0>x</OK0></GKAPI><p>b</p>", ""), "<p>a</p><p>b</p>");
    // Placeholders outside a block are not filled, even when there are records.
    EXPECT_EQ(BuildGkApiPage("<p>[RECID]</p>", FiveRecords()), "<p>[RECID]</p>");
}

TEST(GkApiLogTest, KindsAndFieldFormats) {
    using Kind = CGkApiLogRecord::Kind;
    Record longError = LongForm();
    longError[0] = 1;
    // Both card blocks are set but byte 73 is 2, so neither form applies; without an error byte
    // that is kException.
    Record kindTwo = Blank();
    kindTwo[73] = 2;
    kindTwo[119] = 1;
    kindTwo[339] = 1;
    const struct {
        Record record;
        Kind kind;
    } kinds[] = {{ErrorRecord(), Kind::kError},       {ShortForm(), Kind::kOk0},     {LongForm(), Kind::kOk1},
                 {ErrorShortForm(), Kind::kErrorOk0}, {longError, Kind::kErrorOk1}, {Blank(), Kind::kException},
                 {kindTwo, Kind::kException}};
    for (const auto& c : kinds) EXPECT_EQ(CGkApiLogRecord(Bytes(c.record)).GetKind(), c.kind);

    // The two amounts take the two branches, with the first byte zero and not zero.
    EXPECT_EQ(GkAmount(Bytes(std::string("\x00\x12\x34", 3))), "12,34");
    EXPECT_EQ(GkAmount(Bytes("\x01\x23\x45")), "123,45");
    EXPECT_EQ(GkDate(Bytes("\x20\x24\x03\x15")), "15.03.2024");
    // Seventeen bytes pass the dash after the 8th, the break after the 16th and start a second
    // line.
    std::string seventeen;
    for (int i = 1; i <= 17; ++i) seventeen += static_cast<char>(i);
    EXPECT_EQ(GkBlockHex(Bytes(seventeen), 17),
              "01 02 03 04 05 06 07 08 - 09 0A 0B 0C 0D 0E 0F 10  <BR>11 ");

    // The exception row shows the whole record; a merchant text of 30 characters has no zero byte.
    CGkApiLogRecord::Templates templates;
    templates.exception = "[]";
    templates.error = "[ERR_HAENDLER_TEXT]|[ERR_HAENDLER_TEXT_MAIL_RAW]";
    // Two digits and a blank for each of the 595 bytes, with nothing else in the template.
    EXPECT_EQ(CGkApiLogRecord(Bytes(Blank())).Format(1, templates).size(), 3 * kGkApiRecordSize);
    Record full = Blank();
    full[0] = 1;
    // The "Z" lands at byte 48, the first one behind the text field. It must not show up, although
    // no zero byte ends the text before it.
    Put(full, 18, std::string(30, 'M') + "Z");
    EXPECT_EQ(CGkApiLogRecord(Bytes(full)).Format(1, templates), std::string(30, 'M') + "|" +
                                                                      [] {
                                                                          std::string s;
                                                                          for (int i = 0; i < 30; ++i) s += "4D ";
                                                                          return s;
                                                                      }());
}

// The view against a root: template in the installation folder, the log in the log folder, the page
// in the user's own folder.
class GkApiViewTest : public testing_support::TempRootTest {
protected:
    // The log's path comes from the edition data, so it is asked for after the root has been
    // prepared. The cache folder lies in the root too, which keeps the page out of the real user's
    // folder.
    void SetUp() override {
        PrepareEnglishPagesRoot(root(), true);
        std::ofstream(root() / "c" / "Kavira" / "gkapi.tpl", std::ios::binary) << kTemplate;
        cache_ = root() / "user-cache";
        setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
        logPath_ = LogFile();
    }
    // The variable belongs to the whole process and would otherwise still name this test's folder
    // in later tests.
    void TearDown() override { unsetenv("XDG_CACHE_HOME"); }

    // Builds the path from the same folder and file name as the code under test and maps it to the
    // real file.
    static fs::path LogFile() {
        DWORD error = 0;
        return *data_files::Map(CEditionDataMgr::GetEditionData().m_strLogDir + "\\gkapi.log", error);
    }
    void WriteLog(const std::string& bytes) { std::ofstream(logPath_, std::ios::binary) << bytes; }
    // The next view's window: the text it shows.
    void ExpectView(std::string& shown, const std::string& shot = {}) {
        // `shown` is held by reference and must live until the window has been open; `shot` is
        // copied because the parameter ends with this call. One call serves one window.
        ui_.OnNextDialog([&shown, shot](CDialog& d) {
            auto* view = dynamic_cast<CHtmlView*>(d.GetDlgItem(IDC_GKAPI_LOG_VIEW_HTML));
            ASSERT_NE(view, nullptr);
            shown = view->GetDocumentText();
            if (!shot.empty()) KeepScreenshot(d, shot);
        });
    }

    t::UiTestDriver ui_;
    fs::path cache_;
    fs::path logPath_;
};

TEST_F(GkApiViewTest, ConvertWritesThePageInTheUsersFolderAndShowsIt) {
    WriteLog(FiveRecords());
    std::string shown;
    ExpectView(shown, "gk_log_view");
    EXPECT_TRUE(CGkApiHtmlLog().Convert());
    EXPECT_TRUE(ui_.MessageBoxes().empty());
    EXPECT_NE(shown.find("<b>A&B</b>[RECID]</GKAPI>"), std::string::npos) << shown;  // as text, not markup
    std::ifstream page(cache_ / "kavira" / "gkapi.htm", std::ios::binary);
    // The file has to match byte for byte, so it is read in binary.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(page), {}), kGolden);
    struct stat folder{}, file{};
    ASSERT_EQ(::stat((cache_ / "kavira").c_str(), &folder), 0);
    ASSERT_EQ(::stat((cache_ / "kavira" / "gkapi.htm").c_str(), &file), 0);
    // Folder and page may be open to their owner only.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(GkApiViewTest, InstalledTemplateShowsEachKindsRow) {
    // Replaces the test template from SetUp by the one of the page templates folder, to see that
    // its placeholders fit the fields.
    fs::copy_file(fs::path(KAVIRA_PAGE_TEMPLATES) / "gkapi.tpl", root() / "c" / "Kavira" / "gkapi.tpl",
                  fs::copy_options::overwrite_existing);
    WriteLog(ShortForm() + ErrorRecord() + LongForm() + Blank());
    std::string shown;
    ExpectView(shown, "gk_log_view_installed_template");
    EXPECT_TRUE(CGkApiHtmlLog().Convert());
    // The first two texts come from the short form, the other two from the error record; the view
    // gives the markup back as plain characters.
    for (const char* text : {"16.12.2026", "12,34 E<R", "<b>A&B</b>[RECID]</GKAPI>", "11 02 03 0A 0B 0C"})
        EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
}

TEST_F(GkApiViewTest, BrokenLogsAreReportedAndShowWhatCouldBeRead) {
    // A log one byte too long: error 10631 with its size, and the page of the whole record read.
    WriteLog(ErrorRecord() + "X");
    std::string shown;
    ExpectView(shown);
    // FALSE although a window is shown: the page is made, but the log was not whole.
    EXPECT_FALSE(CGkApiHtmlLog().Convert());
    ASSERT_EQ(ui_.MessageBoxes().size(), 1u);
    EXPECT_NE(ui_.MessageBoxes()[0].text.find("error 10631"), std::string::npos) << ui_.MessageBoxes()[0].text;
    // One record of 595 bytes and the "X".
    EXPECT_NE(ui_.MessageBoxes()[0].text.find("596 bytes"), std::string::npos);
    EXPECT_NE(shown.find("1 E 11"), std::string::npos) << shown;

    // No log and an empty log: no rows, no error.
    for (const bool empty : {false, true}) {
        // The first round takes away the broken log and leaves none; the second writes an empty
        // one, whose size 0 is a multiple of the record size.
        fs::remove(logPath_);
        if (empty) WriteLog("");
        ExpectView(shown);
        EXPECT_TRUE(CGkApiHtmlLog().Convert());
        EXPECT_EQ(shown.find("OK0"), std::string::npos);
    }
    // Still the one message from the broken log.
    EXPECT_EQ(ui_.MessageBoxes().size(), 1u);

    // No template: error 10628 with its path, nothing shown.
    fs::remove(root() / "c" / "Kavira" / "gkapi.tpl");
    // No window is expected here, so one that opened would count as unexpected at the end.
    EXPECT_FALSE(CGkApiHtmlLog().Convert());
    ASSERT_EQ(ui_.MessageBoxes().size(), 2u);
    // The message names the Windows path, not the mapped one below the root.
    EXPECT_NE(ui_.MessageBoxes()[1].text.find("error 10628). C:\\Kavira\\gkapi.tpl"), std::string::npos)
        << ui_.MessageBoxes()[1].text;
    EXPECT_EQ(ui_.UnexpectedDialogs(), 0);
}

// A 24-bit bitmap file of 8 x 8 blue pixels.
std::string BlueBitmap() {
    // 54 bytes are the file header of 14 and the info header of 40.
    std::string file(54, '\0');
    // Writes a number of 2 or 4 bytes with the lowest byte first, as the bitmap format has it.
    auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
    };
    file[0] = 'B';
    file[1] = 'M';
    // A row of 8 pixels takes 24 bytes, a multiple of 4, so it needs no filling bytes; the file
    // has 54 + 192 = 246.
    put(2, 54 + 8 * 24, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, 8, 4);
    put(22, 8, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    // A pixel is stored as blue, green, red, so FF comes first.
    for (int i = 0; i < 64; ++i) file += std::string("\xFF\x00\x00", 3);
    return file;
}

TEST_F(GkApiViewTest, PageLinksViewAndDeleteOnlyWhileTheLogExists) {
    std::ofstream(root() / "c" / "Kavira" / "gk_logo.bmp", std::ios::binary) << BlueBitmap();
    CPropertySheet sheet("GeldKarte");
    CPropPageVintaGk page;
    sheet.AddPage(&page);
    // This body runs inside sheet.DoModal() below, while the page's controls exist.
    ui_.OnNextDialog([&](CDialog& d) {
        CDialog& p = page;
        EXPECT_EQ(p.GetDlgItemText(IDC_GK_GROUP), "GeldKarte internet bookings");
        // The logo of the installation folder, centred in its control.
        const QImage logo = t::GrabWindow(*p.GetDlgItem(IDC_GK_LOGO));
        // The mask takes the alpha byte off. The middle is looked at because the picture of 8 x 8
        // is smaller than its control.
        EXPECT_EQ(logo.pixel(logo.width() / 2, logo.height() / 2) & 0xFFFFFF, 0x0000FFu);
        // No log: no links, and their tool tips say why; the shops' link is always one.
        const auto toolTips = [&] {
            std::vector<std::string> tips;
            for (const int id : {IDC_GK_LIST, IDC_GK_DELETE, IDC_GK_SHOPS})
                tips.push_back(dynamic_cast<CLabel*>(p.GetDlgItem(id))->GetToolTip());
            return tips;
        };
        // Without a log the label is no link, and the click reports that it did nothing.
        EXPECT_FALSE(t::Click(p, IDC_GK_LIST));
        EXPECT_EQ(toolTips(), (std::vector<std::string>{"There are no GeldKarte internet bookings yet.",
                                                         "There is no list to delete.",
                                                         "Opens the page of shops that accept the GeldKarte"}));
        WriteLog(ShortForm());
        page.UpdateTexts();  // what the page's timer does
        EXPECT_EQ(toolTips(), (std::vector<std::string>{"Shows the list of GeldKarte internet bookings in the browser",
                                                         "Deletes the list of GeldKarte internet bookings",
                                                         "Opens the page of shops that accept the GeldKarte"}));
        KeepScreenshot(d, "gk_page");
        std::string text;
        // The view opens within the click, so it has to be announced first.
        ExpectView(text);
        EXPECT_TRUE(t::Click(p, IDC_GK_LIST));
        EXPECT_NE(text.find("1 OK0 12,34"), std::string::npos) << text;

        // No keeps the file, Yes removes it; both go through the same question.
        ui_.AnswerNextMessageBox(IDNO);
        EXPECT_TRUE(t::Click(p, IDC_GK_DELETE));
        EXPECT_TRUE(fs::exists(logPath_));
        ui_.AnswerNextMessageBox(IDYES);
        EXPECT_TRUE(t::Click(p, IDC_GK_DELETE));
        EXPECT_FALSE(fs::exists(logPath_));
        // UpdateTexts is not called here: the page has to drop the link itself after deleting.
        EXPECT_FALSE(dynamic_cast<CLabel*>(p.GetDlgItem(IDC_GK_DELETE))->IsLink());
    });
    sheet.DoModal();
    std::vector<std::string> texts;
    for (const auto& box : ui_.MessageBoxes()) texts.push_back(box.text);
    // Two questions, for No and for Yes, and one confirmation, which came only after Yes.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Do you really want to delete the list of GeldKarte internet bookings?",
                         "Do you really want to delete the list of GeldKarte internet bookings?",
                         "The list of GeldKarte internet bookings has been deleted."}));
}

}  // namespace
