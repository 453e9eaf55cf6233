/*
 * Exports the reader database from the registry, merges it into the test report and saves the
 * result. Registry values become text in an element tree, whose body is spliced into the finished
 * report in place of the EXT_DATA placeholder, and the whole text then goes to disk in one call.
 * When that write fails, the error number it gives back is weighed against what is on disk to tell
 * a missing right from a broken folder. Nothing here keeps state between calls.
 */
#include "devcenter/test/test_report.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/data/file_access.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/user_owned_file.h"
#include "platform/registry/registry.h"

namespace test_report {

namespace {

// Plain ranges do not depend on the locale, and bytes above 0x7F fail them, so a two-byte UTF-8
// letter ends up as two underscores.
bool FileNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        default: return "REG_OTHER";
    }
}

// The value's data as text: strings as they are (a multi-string's parts joined by "|"), a DWORD as
// decimal, anything else as hex bytes.
std::string ValueText(DWORD type, const std::vector<BYTE>& data) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        // Registry strings usually carry their terminators in the data. Those at the end must go
        // before the inner ones become separators: "A\0G2\0\0" gives "A|G2", not "A|G2||".
        std::string text(data.begin(), data.end());
        while (!text.empty() && text.back() == '\0') text.pop_back();
        for (char& c : text)
            if (c == '\0') c = '|';
        return text;
    }
    // A REG_DWORD of any other size falls through to the hex form, so the four reads below stay in
    // range.
    if (type == REG_DWORD && data.size() == 4) {
        // Low byte first: 01 02 00 00 gives 513. The cast keeps a top byte of 0x80 or more from
        // being shifted into the sign bit of an int.
        const DWORD value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
        return std::to_string(value);
    }
    std::string text;
    // Two digits, a space and the terminator fill this exactly. The last space stays in the
    // result: "0A FF ".
    char byte[4];
    for (BYTE b : data) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        text += byte;
    }
    return text;
}

// The key's values, then its sub-keys, as children of the current element; `depth` bounds the
// descent so a deep or looping tree cannot hold the test up.
void ExportKey(CXmlFile& xml, HKEY key, int depth) {
    for (DWORD index = 0;; ++index) {
        char name[16384];
        DWORD nameLength = sizeof name;
        DWORD type = 0;
        DWORD size = 0;
        // The first call only learns the data size. It also overwrites nameLength with the length
        // found, which is why that is set back to the full buffer before the second call.
        if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size);
        nameLength = sizeof name;
        if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        data.resize(size);
        xml.AddChildElem("VALUE", ValueText(type, data));
        xml.AddChildAttrib("NAME", std::string(name, nameLength));
        xml.AddChildAttrib("TYPE", TypeName(type));
    }
    // At depth 0 a key still gives its values, but its sub-keys are not even named.
    if (depth <= 0) return;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameLength = sizeof name;
        if (RegEnumKeyExA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::string subName(name, nameLength);
        // Added before the open, so a sub-key that cannot be opened still appears by name, without
        // content.
        xml.AddChildElem("KEY");
        xml.AddChildAttrib("NAME", subName);
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, subName.c_str(), 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            // The recursive call adds to the current element, so the new KEY must be current
            // during it and the parent again before the next sub-key.
            xml.IntoElem();
            ExportKey(xml, sub, depth - 1);
            xml.OutOfElem();
            RegCloseKey(sub);
        }
    }
}

}  // namespace

std::string SafeClientName(const std::string& clientName) {
    std::string safe;
    for (char c : clientName) {
        char out = FileNameChar(c) ? c : '_';
        // Compares with the output, not the input: "..." becomes "._.", as the second dot is
        // already an underscore when the third is checked.
        if (out == '.' && !safe.empty() && safe.back() == '.') out = '_';
        safe += out;
    }
    return safe;
}

std::string ReportFileName(bool remote, const std::string& clientName) {
    if (!remote) return kReportName;
    return "su_test_wts_" + SafeClientName(clientName) + ".xml";
}

CXmlFile ExportReaderDatabase() {
    CXmlFile xml;
    xml.AddElem("CALAIS");
    xml.AddAttrib("KEY", kReaderDatabaseKey);
    HKEY readers = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kReaderDatabaseKey, 0, KEY_READ, &readers) == ERROR_SUCCESS) {
        // Depth 4 reaches four levels below the Readers key. If the key cannot be opened, the
        // CALAIS element is returned without children.
        ExportKey(xml, readers, 4);
        RegCloseKey(readers);
    }
    return xml;
}

std::string DocumentBody(const CXmlFile& xml) { return xml.GetDoc(); }

std::string ReportText(const CXmlFile& report, const std::string& extData) {
    std::string body = report.GetDoc();
    static constexpr std::string_view kPlace = "<EXT_DATA/>";
    const size_t at = body.find(kPlace);
    // Only the first placeholder is replaced, and extData goes in unescaped, so it must already be
    // well-formed markup. Without a placeholder extData is dropped.
    if (at != std::string::npos) body.replace(at, kPlace.size(), extData);
    return std::string(CXmlFile::kDeclaration) + body;
}

bool WriteLogFile(const std::string& folder, const char* name, const std::string& content, std::string& why,
                  DWORD* error) {
    const auto path = platform::MapWindowsPath(folder);
    if (!path) {
        why = "the folder " + folder + " is no file folder";
        if (error != nullptr) *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (platform::ReplaceOwnedFile(*path, name, content, why)) return true;
    // The error number is worked out from the target path after the failure; on success the
    // caller's variable is left untouched.
    if (error != nullptr) *error = data_files::OpenError(*path / name, true);
    return false;
}

bool RefusesUser(const std::string& folder, DWORD error) {
    if (error == ERROR_ACCESS_DENIED) return true;
    if (error != ERROR_PATH_NOT_FOUND) return false;
    const auto path = platform::MapWindowsPath(folder);
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as something in the
    // folder's place and gives false.
    return path && !std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
}

std::string FormatText(const std::string& format, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t end = i + 1;
        // Skips flags, width, precision and length, so end stops on the conversion letter: for
        // "%04X" on the X.
        while (end < format.size() && std::string_view("-+ #0123456789.lh").find(format[end]) != std::string_view::npos)
            ++end;
        // With no value left the conversion vanishes from the output; surplus values are ignored.
        if (end < format.size() && next != values.end()) {
            out += *next++;
        }
        i = end;
    }
    return out;
}

std::string Hex(unsigned long value) {
    char text[16];
    // The mask holds the result to eight digits where unsigned long has 64 bits.
    std::snprintf(text, sizeof text, "0x%08lX", value & 0xFFFFFFFFul);
    return text;
}

}  // namespace test_report
