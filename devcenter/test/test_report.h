// The test report's files: where they go, the client name made safe for a file name, the export of
// the reader database that takes the place of EXT_DATA, and saving a report so that the file on disk
// is always a whole document.
#pragma once

#include <string>

#include "common/data/xml_file.h"
#include "platform/base/win_types.h"

namespace test_report {

inline constexpr const char* kReportName = "su_test.xml";
inline constexpr const char* kConfigName = "su_config.xml";
inline constexpr const char* kExtDataName = "extdata.xml";
inline constexpr const char* kReaderDatabaseKey = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers";

// Keeps the characters a file name may hold: letters, digits, '-', '_' and '.', never two dots in a
// row (so "..", a separator or markup cannot reach the name); every other character becomes '_'.
std::string SafeClientName(const std::string& clientName);
// "su_test.xml", or "su_test_wts_<safe client name>.xml" for a remote session.
std::string ReportFileName(bool remote, const std::string& clientName);

// The reader database key with its sub-keys and values as one element tree, written by the XML
// writer (names and data escaped by it): CALAIS with KEY and VALUE children.
CXmlFile ExportReaderDatabase();
// The document without its declaration (what takes the place of "<EXT_DATA/>").
std::string DocumentBody(const CXmlFile& xml);

// The report's text: the declaration, then the document with "<EXT_DATA/>" replaced by `extData`.
std::string ReportText(const CXmlFile& report, const std::string& extData);

// Writes `content` as the file `name` of the Windows folder `folder`: through a new file and a
// rename, only into a folder that belongs to the user (or the root). False with `why` otherwise,
// and with the system's error number in `error` when one is asked for (ERROR_PATH_NOT_FOUND for a
// folder that is not there, ERROR_ACCESS_DENIED for one that may not be written).
bool WriteLogFile(const std::string& folder, const char* name, const std::string& content, std::string& why,
                  DWORD* error = nullptr);

// Whether a failed WriteLogFile says that the folder is not this user's to write (access denied, or a
// folder that is not there and that the user could not make), rather than that the machine's log folder
// is broken (a file in its place): a user's run then keeps its report in the user's own folder.
bool RefusesUser(const std::string& folder, DWORD error);

// Each "%..." conversion of the language text, in order, gets the next value as it is.
std::string FormatText(const std::string& format, std::initializer_list<std::string> values);
std::string Hex(unsigned long value);  // "0x%08X"

}  // namespace test_report
