/*
 * Turns fixed-size binary log records into rows of an HTML page and shows it. Convert runs the
 * steps in order: ReadTemplate, ReadLog, BuildGkApiPage, WriteOutput, OpenOutput. For a record,
 * GetKind picks one of six row templates, the Add functions fill a map from placeholder name to
 * text by fixed byte offsets, and Fill puts the map's values into the template. Fill inserts
 * values as they are, so texts must be escaped when they enter the map. Fail keeps an error in the
 * object until Report shows it.
 */
#include "devcenter/pages/gkapi_html_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "common/data/file_access.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/pages/html_text.h"
#include "devcenter/pages/user_page_folder.h"
#include "devcenter/shell/lang_text.h"
#include "platform/ui/dialog.h"
#include "platform/ui/html_view.h"
#include "platform/ui/message_box.h"
#include "readerpick/zka_support_link.h"

namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

// The mask keeps the value to two digits, which fit the buffer together with the closing zero.
std::string Hex2(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// Each byte as two digits and a blank.
std::string LineHex(const unsigned char* bytes, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += Hex2(bytes[i]) + " ";
    return out;
}

// The hex digits of the bytes are read as decimal digits: 12 34 56 in hex gives "12:34:56".
std::string Time(const unsigned char* b) { return Hex2(b[0]) + ":" + Hex2(b[1]) + ":" + Hex2(b[2]); }

// Reads bytes 0 to 72 of the record. The names all begin with "ERR_", so a booking form can fill
// the same map without a clash, in either order.
void AddErrorFields(Fields& f, const unsigned char* r) {
    f["ERR_FTPHASE"] = Hex2(r[0]);
    f["ERR_FQUELLE"] = Hex2(r[1]);
    f["ERR_FART"] = Hex2(r[2]);
    f["ERR_FCODE"] = GkSpacedHex(r + 3, 3);
    f["ERR_GKNUM"] = GkSpacedHex(r + 6, 10);
    f["ERR_BSEQ"] = GkSpacedHex(r + 16, 2);
    // The field has 30 bytes and holds a zero byte only when the text is shorter. The search ends
    // at r + 48, so a text of 30 characters is taken whole and the card number behind it stays
    // out.
    const std::size_t textLength =
        static_cast<std::size_t>(std::find(r + 18, r + 48, 0) - (r + 18));
    const std::string text(reinterpret_cast<const char*>(r + 18), textLength);
    f["ERR_HAENDLER_TEXT"] = HtmlText(text);
    // For a mail link's query: every byte but the unreserved ones as %XX (so "&" is "%26").
    f["ERR_HAENDLER_TEXT_MAIL"] = CZkaSupportLink::EncodeQueryValue(text);
    // The raw forms show all 30 bytes, also those behind the text's closing zero.
    f["ERR_HAENDLER_TEXT_RAW"] = GkBlockHex(r + 18, 30);
    f["ERR_HAENDLER_TEXT_MAIL_RAW"] = LineHex(r + 18, 30);
    f["ERR_HAENDLER_CARD"] = GkSpacedHex(r + 48, 10);
    f["ERR_HSEQ"] = GkSpacedHex(r + 58, 4);
    f["ERR_SSEQ"] = GkSpacedHex(r + 62, 4);
    f["ERR_DATUM"] = GkDate(r + 66);
    f["ERR_DATUM_RAW"] = GkSpacedHex(r + 66, 4);
    f["ERR_ZEIT"] = Time(r + 70);
    f["ERR_ZEIT_RAW"] = GkSpacedHex(r + 70, 3);
}

// Needs 22 readable bytes at c, or 24 with longForm. The offsets are fixed and do not depend on
// the used length that the long form stores. Without longForm there is no OSTYP field, so
// "[OSTYP]" stays in the row as written.
void AddCardBlock(Fields& f, const unsigned char* c, bool longForm) {
    f["BRSCHLUESSEL"] = GkSpacedHex(c, 1);
    f["KURZBLZ"] = GkSpacedHex(c + 1, 3);
    f["CARDID"] = GkSpacedHex(c + 4, 5);
    f["PRUEFZIFFER"] = GkSpacedHex(c + 9, 1);
    f["VERFALLS_DATUM"] = GkSpacedHex(c + 10, 2);
    f["AKTIVIER_DATUM"] = GkSpacedHex(c + 12, 3);
    f["LAENDER_CODE"] = GkSpacedHex(c + 15, 2);
    // Three characters are taken as they are, without a search for a zero byte, and escaped: "E<R"
    // becomes "E&lt;R".
    f["WKZ"] = HtmlText(std::string_view(reinterpret_cast<const char*>(c + 17), 3));
    f["WERTIGKEIT"] = GkSpacedHex(c + 20, 1);
    f["CHIPTYP"] = GkSpacedHex(c + 21, 1);
    if (longForm) f["OSTYP"] = GkSpacedHex(c + 23, 1);
}

void AddDateTime(Fields& f, const unsigned char* date, const unsigned char* time) {
    f["DATUM"] = GkDate(date);
    f["DATUM_RAW"] = GkSpacedHex(date, 4);
    f["ZEIT"] = Time(time);
    f["ZEIT_RAW"] = GkSpacedHex(time, 3);
}

// The plain name gets the form with "<BR>" line breaks, the name with "_M" the form without
// markup.
void AddPositions(Fields& f, const std::string& position, const std::string& block, const std::string& line) {
    f["POS" + position] = block;
    f["POS" + position + "_M"] = line;
}

// Positions 1 to 4 cover bytes 73 to 140 without a gap: 1 + 37 + 8 + 22 bytes. There is no fifth,
// so "[POS5]" stays in the row as written.
void AddShortForm(Fields& f, const unsigned char* r) {
    f["CARDTYPE"] = GkSpacedHex(r + 73, 1);
    f["STATUS"] = GkSpacedHex(r + 74, 1);
    f["BSEQ"] = GkSpacedHex(r + 75, 2);
    f["LSEQ"] = GkSpacedHex(r + 77, 2);
    f["BETRAG"] = GkAmount(r + 79);
    f["HAENDLER_CARD"] = GkSpacedHex(r + 82, 10);
    f["HSEQ"] = GkSpacedHex(r + 92, 4);
    f["SSEQ"] = GkSpacedHex(r + 96, 4);
    f["BERECH_BETRAG"] = GkAmount(r + 100);
    AddDateTime(f, r + 103, r + 107);
    f["KNUM"] = GkSpacedHex(r + 110, 1);
    f["CFBMAC"] = GkSpacedHex(r + 111, 8);
    AddPositions(f, "1", GkSpacedHex(r + 73, 1), GkSpacedHex(r + 73, 1));
    AddPositions(f, "2", GkBlockHex(r + 74, 37), LineHex(r + 74, 37));
    AddPositions(f, "3", GkSpacedHex(r + 111, 8), GkSpacedHex(r + 111, 8));
    AddPositions(f, "4", GkBlockHex(r + 119, 22), LineHex(r + 119, 22));
    AddCardBlock(f, r + 119, false);
}

// The same names as in the short form, but from byte 77 on at other offsets. Positions 2 and 5
// have a variable length: with 3 in byte 329, position 2 shows bytes 74 to 76. The fields behind
// them start at fixed places whatever the used length is.
void AddLongForm(Fields& f, const unsigned char* r) {
    f["CARDTYPE"] = GkSpacedHex(r + 73, 1);
    f["STATUS"] = GkSpacedHex(r + 74, 1);
    f["BSEQ"] = GkSpacedHex(r + 75, 2);
    f["HAENDLER_CARD"] = GkSpacedHex(r + 77, 10);
    f["HSEQ"] = GkSpacedHex(r + 87, 4);
    f["AGG_BETRAG"] = GkAmount(r + 91);
    f["TEIL_BETRAG"] = GkAmount(r + 94);
    f["BERECH_BETRAG"] = GkAmount(r + 97);
    f["LSEQ"] = GkSpacedHex(r + 100, 2);
    AddDateTime(f, r + 102, r + 106);
    f["KNUM"] = GkSpacedHex(r + 109, 1);
    f["CFBMAC"] = GkSpacedHex(r + 330, 8);
    f["KEY_KV"] = GkSpacedHex(r + 338, 1);
    // The used lengths are bytes, so both areas end inside the record (74 + 255 = 329, 339 + 255 = 594).
    const std::size_t used = r[329];
    const std::size_t usedCard = r[594];
    AddPositions(f, "1", GkSpacedHex(r + 73, 1), GkSpacedHex(r + 73, 1));
    AddPositions(f, "2", GkBlockHex(r + 74, used), LineHex(r + 74, used));
    AddPositions(f, "3", GkSpacedHex(r + 330, 8), GkSpacedHex(r + 330, 8));
    AddPositions(f, "4", GkSpacedHex(r + 338, 1), GkSpacedHex(r + 338, 1));
    AddPositions(f, "5", GkBlockHex(r + 339, usedCard), LineHex(r + 339, usedCard));
    AddCardBlock(f, r + 339, true);
}

// The template with every "[NAME]" of the fields replaced, in one pass over the template only.
std::string Fill(std::string_view text, const Fields& fields) {
    std::string out;
    out.reserve(text.size() * 2);
    std::size_t pos = 0;
    // A bracket that names no field is copied, and the search goes on just behind it. In "[a
    // [RECID]" the first "[" finds the name "a [RECID", which is no field; the second one is then
    // found and replaced.
    while (pos < text.size()) {
        const std::size_t open = text.find('[', pos);
        if (open == std::string_view::npos) break;
        out.append(text, pos, open - pos);
        const std::size_t close = text.find(']', open + 1);
        if (close != std::string_view::npos) {
            // The map's std::less<> lets find take the string_view without making a string of it.
            // The name may be empty: "[]" matches the field that the exception kind sets.
            const auto field = fields.find(text.substr(open + 1, close - open - 1));
            if (field != fields.end()) {
                out += field->second;
                pos = close + 1;
                continue;
            }
        }
        out += '[';
        pos = open + 1;
    }
    if (pos < text.size()) out.append(text, pos);
    return out;
}

// A tag that is missing gives an empty template, so records of that kind leave no row but still
// count in the numbering. The ">" is part of the tag searched for, so "<ERROR>" does not match
// "<ERROR_OK0>".
std::string Template(std::string_view block, const char* name) {
    std::string before, inner, after;
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    return SplitBlock(block, open, close, before, inner, after) ? inner : std::string();
}

// "%d" and "%s" of a language text replaced by the values (the texts are data, never a format).
std::string FormatText(std::string text, const std::string& number, const std::string& message) {
    // One "%d" and one "%s" are replaced. The message goes in last, so a "%d" or "%s" inside it,
    // as in a path, stays as it is.
    if (const auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, number);
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, message);
    return text;
}

std::string LogPath() { return CEditionDataMgr::GetEditionData().m_strLogDir + "\\gkapi.log"; }

// The window that shows the page written.
class CGkApiLogViewDlg : public CDialog {
public:
    explicit CGkApiLogViewDlg(std::string url)
        : CDialog({IDD_GKAPI_LOG_VIEW,
                   "",
                   420,
                   300,
                   {
                       {ControlKind::Static, IDC_GKAPI_LOG_VIEW_HTML, "", 7, 7, 406, 266},
                       {ControlKind::DefPushButton, IDOK, "OK", 363, 279, 50, 14},
                   }}),
          m_url(std::move(url)) {}

protected:
    // The view takes the place of a control, which exists only once the dialog does; until then
    // m_url keeps the address. The view must be created before it can navigate.
    BOOL OnInitDialog() override {
        SetWindowText(Text("DLG_PP_GK_LAB_GKAPILOG_LIST"));
        m_view.CreateFromDlgItem(IDC_GKAPI_LOG_VIEW_HTML, this);
        m_view.Navigate(m_url);
        return TRUE;
    }

private:
    std::string m_url;
    CHtmlView m_view;
};

}  // namespace

// The result ends with a blank, also for a single byte: 07 gives "07 ".
std::string GkSpacedHex(const unsigned char* bytes, std::size_t count) { return LineHex(bytes, count); }

// Counts from 1, so that " - " follows the 8th byte of a line and "  <BR>" the 16th. The test for
// 16 comes first because 16 is a multiple of 8 as well. The result holds markup and must not be
// escaped again.
std::string GkBlockHex(const unsigned char* bytes, std::size_t count) {
    std::string out;
    for (std::size_t i = 1; i <= count; ++i)
        out += Hex2(bytes[i - 1]) + (i % 16 == 0 ? "  <BR>" : i % 8 == 0 ? " - " : " ");
    return out;
}

// Three bytes of decimal digits, the last one behind the comma, with leading zeros dropped: 00 12
// 34 gives "12,34", 01 23 45 gives "123,45" and 00 00 05 gives "0,05". The middle byte needs both
// digits only when the first is not zero, as in 01 02 03, "102,03".
std::string GkAmount(const unsigned char* b) {
    char text[16];
    if (b[0] != 0)
        std::snprintf(text, sizeof text, "%x%02X,%02X", b[0], b[1], b[2]);
    else
        std::snprintf(text, sizeof text, "%X,%02X", b[1], b[2]);
    return text;
}

// The bytes are century, year, month and day: 20 24 03 15 gives "15.03.2024".
std::string GkDate(const unsigned char* b) { return Hex2(b[3]) + "." + Hex2(b[2]) + "." + Hex2(b[0]) + Hex2(b[1]); }

// Byte 0 marks an error. Byte 73 names the form, which counts only when the first byte of its card
// block, 339 or 119, is not zero; the two forms exclude each other. Any other value of byte 73 is
// neither form. The combined kinds must be tested before kError, which would otherwise take an
// error record that also holds a booking.
CGkApiLogRecord::Kind CGkApiLogRecord::GetKind() const {
    const bool error = m_bytes[0] != 0;
    const bool longForm = m_bytes[73] == 1 && m_bytes[339] != 0;
    const bool shortForm = m_bytes[73] == 0 && m_bytes[119] != 0;
    if (error && longForm) return Kind::kErrorOk1;
    if (error && shortForm) return Kind::kErrorOk0;
    if (error) return Kind::kError;
    if (longForm) return Kind::kOk1;
    if (shortForm) return Kind::kOk0;
    return Kind::kException;
}

std::string CGkApiLogRecord::Format(int recordNumber, const Templates& templates) const {
    Fields fields;
    const std::string* text = &templates.exception;
    switch (GetKind()) {
        case Kind::kError:
            text = &templates.error;
            AddErrorFields(fields, m_bytes);
            break;
        case Kind::kOk0:
            text = &templates.ok0;
            AddShortForm(fields, m_bytes);
            break;
        case Kind::kOk1:
            text = &templates.ok1;
            AddLongForm(fields, m_bytes);
            break;
        case Kind::kErrorOk0:
            text = &templates.errorOk0;
            AddShortForm(fields, m_bytes);
            AddErrorFields(fields, m_bytes);
            break;
        case Kind::kErrorOk1:
            text = &templates.errorOk1;
            AddLongForm(fields, m_bytes);
            AddErrorFields(fields, m_bytes);
            break;
        case Kind::kException:
            // The whole record stands under the empty name, so "[]" in the template shows it: 595
            // bytes as 1785 characters. Other kinds lack this field and keep "[]" as text.
            fields[""] = GkSpacedHex(m_bytes, kGkApiRecordSize);
            break;
    }
    fields["RECID"] = std::to_string(recordNumber);
    return Fill(*text, fields);
}

BOOL SplitBlock(std::string_view text, std::string_view open, std::string_view close, std::string& before,
                std::string& inner, std::string& after) {
    const std::size_t start = text.find(open);
    if (start == std::string_view::npos) return FALSE;
    const std::size_t end = text.find(close, start + 1);
    // A closing tag that overlaps the opening one would make the length of inner wrap around, so
    // it counts as no block.
    if (end == std::string_view::npos || end < start + open.size()) return FALSE;
    // The three results are copies, so the caller may change its text afterwards. On FALSE they
    // keep their old values. `text` must not view one of them, since they are assigned one after
    // the other.
    before = text.substr(0, start);
    inner = text.substr(start + open.size(), end - start - open.size());
    after = text.substr(end + close.size());
    return TRUE;
}

std::string BuildGkApiRows(std::string_view block, std::string_view records) {
    // The templates are cut once per block and used for all its records.
    const CGkApiLogRecord::Templates templates{Template(block, "ERROR"),     Template(block, "OK0"),
                                               Template(block, "OK1"),       Template(block, "ERROR_OK0"),
                                               Template(block, "ERROR_OK1"), Template(block, "EXCEPTION")};
    std::string rows;
    // The division drops an incomplete record at the end.
    const std::size_t count = records.size() / kGkApiRecordSize;
    for (std::size_t i = 0; i < count; ++i) {
        // The record object only points into `records`, which outlives it here.
        const auto* bytes = reinterpret_cast<const unsigned char*>(records.data()) + i * kGkApiRecordSize;
        rows += CGkApiLogRecord(bytes).Format(static_cast<int>(i + 1), templates);
    }
    return rows;
}

std::string BuildGkApiPage(std::string text, std::string_view records) {
    std::size_t searchFrom = 0;
    std::string before, inner, after;
    while (SplitBlock(std::string_view(text).substr(searchFrom), "<GKAPI>", "</GKAPI>", before, inner, after)) {
        const std::string rows = BuildGkApiRows(inner, records);
        // `before` starts at searchFrom, so the finished part of the page has to go ahead of it.
        std::string next = text.substr(0, searchFrom) + before + rows;
        // The next search starts behind the rows just put in. It sees only what is left of the
        // template, so the loop ends even if a row held the tags.
        searchFrom = next.size();
        text = next + after;
    }
    return text;
}

std::filesystem::path CGkApiHtmlLog::OutputFolder() { return UserPageFolder(); }

// Keeps one error, the latest; its text is cut to 128 bytes.
void CGkApiHtmlLog::Fail(int error, std::string text) {
    m_error = error;
    m_errorText = text.substr(0, 128);
}

void CGkApiHtmlLog::Report() const {
    AfxMessageBox(FormatText(Text("ERR_GKAPI_LOG_CREATE_LIST"), std::to_string(m_error), m_errorText),
                  MB_OK | MB_ICONERROR);
}

BOOL CGkApiHtmlLog::ReadTemplate(std::string& text) {
    const std::string path = CEditionDataMgr::GetEditionData().m_strInstallDir + "\\gkapi.tpl";
    std::string bytes;
    DWORD error = 0;
    if (!data_files::Read(path, 0, data_files::kRest, bytes, error)) {
        Fail(kErrGkApiTemplate, path);
        return FALSE;
    }
    text.clear();
    std::istringstream lines(bytes);
    std::string line;
    while (std::getline(lines, line)) {
        // Line ends become "\n", and the last line gets one even if it had none: "a\r\nb" gives
        // "a\nb\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line + "\n";
    }
    return TRUE;
}

BOOL CGkApiHtmlLog::ReadLog() {
    FreeRecords();
    std::uint64_t size = 0;
    DWORD error = 0;
    // A log whose size cannot be had counts as no log: no records and no error.
    if (!data_files::Size(LogPath(), size, error)) return TRUE;
    std::string bytes;
    if (!data_files::Read(LogPath(), 0, data_files::kRest, bytes, error)) {
        Fail(kErrGkApiLogOpen, "");
        return FALSE;
    }
    BOOL whole = TRUE;
    // 596 bytes leave a remainder of 1: the error is set, and the first 595 bytes are still used
    // below.
    if (size % kGkApiRecordSize != 0) {
        Fail(kErrGkApiLogLength, FormatText(Text("ERR_GKAPI_LOG_LEN"), std::to_string(size), ""));
        whole = FALSE;
    } else if (bytes.size() < size) {
        Fail(kErrGkApiLogShort, "");
        whole = FALSE;
    }
    // Only whole records of what the file held when it was measured.
    const std::size_t usable = std::min<std::uint64_t>(bytes.size(), size);
    // The log can change between the measuring and the reading, so the smaller size counts. With
    // 1190 bytes measured and 700 read, 700 - 105 = 595 bytes stay, one record. With more read
    // than measured, the surplus is cut off.
    bytes.resize(usable - usable % kGkApiRecordSize);
    m_records = std::move(bytes);
    return whole;
}

BOOL CGkApiHtmlLog::WriteOutput(const std::string& text) {
    // OpenOutput shows OutputPath(), so the name given here and the one in OutputPath() must stay
    // the same.
    if (!WriteUserPage("gkapi.htm", text)) {
        Fail(kErrGkApiOutput, OutputPath().string());
        return FALSE;
    }
    return TRUE;
}

void CGkApiHtmlLog::OpenOutput() {
    CGkApiLogViewDlg view("file://" + OutputPath().string());
    // The call lasts until the user closes the window, and Convert with it.
    view.DoModal();
}

BOOL CGkApiHtmlLog::Convert() {
    // The check for kErrGkApiLogOpen below reads m_error even after a good ReadLog, so an error of
    // an earlier run must be gone.
    m_error = 0;
    std::string text;
    if (!ReadTemplate(text)) {
        Report();
        return FALSE;
    }
    // A log of a broken length, or read short, is reported; the page shows what could be read.
    const BOOL complete = ReadLog();
    if (!complete) Report();
    // Of ReadLog's errors only this one ends the view; the other two go on with the records that
    // were kept.
    if (m_error == kErrGkApiLogOpen) {
        FreeRecords();
        return FALSE;
    }
    const BOOL written = WriteOutput(BuildGkApiPage(std::move(text), m_records));
    // The page holds its own text by now, so the records need not stay in memory while the window
    // is open.
    FreeRecords();
    if (!written) {
        Report();
        return FALSE;
    }
    OpenOutput();
    // FALSE after a damaged log, although its page was written and shown.
    return complete;
}

BOOL GkLogExists() {
    std::uint64_t size = 0;
    DWORD error = 0;
    // Only the success of the call counts, so an empty log exists as well.
    return data_files::Size(LogPath(), size, error) ? TRUE : FALSE;
}

BOOL DeleteGkLog() {
    DWORD error = 0;
    if (const auto path = data_files::Map(LogPath(), error)) {
        std::error_code ignored;
        // The overload with an error code does not throw, so a missing or locked file is passed
        // over. The TRUE below is no proof that the log is gone.
        std::filesystem::remove(*path, ignored);
    }
    return TRUE;
}
