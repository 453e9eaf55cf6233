// The GeldKarte log and its HTML view: "gkapi.log" of the log folder holds one 595-byte record per
// internet booking (or failed booking), written by the GeldKarte interface outside this system;
// CGkApiHtmlLog expands the "<GKAPI>" blocks of the template "gkapi.tpl" (installation folder) with
// one row per record into "gkapi.htm". The page goes into a folder of the user's own (not a shared
// temporary folder), and every text taken from a record is written as HTML text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

inline constexpr std::size_t kGkApiRecordSize = 595;

// The window that shows the page, and its HTML view.
inline constexpr int IDD_GKAPI_LOG_VIEW = 9191;
inline constexpr int IDC_GKAPI_LOG_VIEW_HTML = 1165;

// The view's error numbers (shown with "ERR_GKAPI_LOG_CREATE_LIST").
inline constexpr int kErrGkApiOther = 10625;
inline constexpr int kErrGkApiNoMessage = 10626;
inline constexpr int kErrGkApiFile = 10627;
inline constexpr int kErrGkApiTemplate = 10628;
inline constexpr int kErrGkApiOutput = 10629;
inline constexpr int kErrGkApiLogOpen = 10630;
inline constexpr int kErrGkApiLogLength = 10631;
inline constexpr int kErrGkApiLogShort = 10632;

// One record of the log, read in place (exactly kGkApiRecordSize bytes).
class CGkApiLogRecord {
public:
    enum class Kind { kError, kOk0, kOk1, kErrorOk0, kErrorOk1, kException };
    // The row template of each kind, cut from a "<GKAPI>" block.
    struct Templates {
        std::string error, ok0, ok1, errorOk0, errorOk1, exception;
    };

    explicit CGkApiLogRecord(const unsigned char* bytes) : m_bytes(bytes) {}

    Kind GetKind() const;
    // The template of the record's kind with its placeholders filled. Filled values are never
    // scanned for placeholders again, so a merchant text that spells one stays as it is.
    std::string Format(int recordNumber, const Templates& templates) const;

private:
    const unsigned char* m_bytes;
};

// TRUE when `text` holds `open` and behind it `close` (searched from the character behind the
// first one of `open`); then before/inner/after are the text ahead of, between and behind the tags.
BOOL SplitBlock(std::string_view text, std::string_view open, std::string_view close, std::string& before,
                std::string& inner, std::string& after);

// The rows of one "<GKAPI>" block for the records (whole records, in file order, numbered from 1).
std::string BuildGkApiRows(std::string_view block, std::string_view records);
// The page: every "<GKAPI>" … "</GKAPI>" block of the template replaced by its rows; record
// contents never start a further block.
std::string BuildGkApiPage(std::string template_, std::string_view records);

// Field formats.
std::string GkSpacedHex(const unsigned char* bytes, std::size_t count);
std::string GkBlockHex(const unsigned char* bytes, std::size_t count);
std::string GkAmount(const unsigned char* bytes);
std::string GkDate(const unsigned char* bytes);

class CGkApiHtmlLog {
public:
    CGkApiHtmlLog() = default;
    virtual ~CGkApiHtmlLog() { FreeRecords(); }

    // The whole view: template, log, page, written and shown. Every failure is reported in a
    // message box; FALSE then. A log of a broken length or read short is reported and the page
    // still shows the whole records that could be read.
    BOOL Convert();

    BOOL ReadTemplate(std::string& text);
    // Loads the records; no log file leaves none. FALSE with the error set when the log is
    // broken; the whole records read are kept.
    BOOL ReadLog();
    BOOL WriteOutput(const std::string& text);
    // Shows the page written in the device manager's HTML view.
    void OpenOutput();
    void FreeRecords() { m_records.clear(); m_records.shrink_to_fit(); }

    const std::string& Records() const { return m_records; }
    int LastError() const { return m_error; }
    const std::string& LastErrorText() const { return m_errorText; }
    static std::filesystem::path OutputFolder();
    static std::filesystem::path OutputPath() { return OutputFolder() / "gkapi.htm"; }

private:
    void Fail(int error, std::string text);
    void Report() const;

    std::string m_records;
    int m_error = 0;
    std::string m_errorText;
};

// TRUE when <log folder>\"gkapi.log" exists.
BOOL GkLogExists();
// Deletes the log; failures are ignored.
BOOL DeleteGkLog();
