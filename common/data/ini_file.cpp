/*
 * Edits ini text as one string with a single read position. Open resolves the path and Load fills
 * m_image; lookups then move m_nPos and overwrite m_strLine through ReadLine, so a lookup disturbs
 * a caller's own line-by-line reading. Key edits and section removal split the image into lines,
 * change that list and hand it to Rebuild, which puts the position back to the start;
 * AppendSection adds to the string directly. Offsets from FindSection or FindKey hold until the
 * next edit.
 */
#include "common/data/ini_file.h"

#include <cctype>
#include <system_error>

#include "common/data/file_access.h"
#include "common/data/hex_text.h"
#include "platform/base/error.h"
#include "platform/base/root.h"

namespace {

constexpr const char* kLineEnd = "\r\n";

// std::isspace is undefined for negative values, which bytes from 0x80 up would be where char is
// signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Null parts become empty. A null value for k gives "k = ", which ReadLine trims to "k =", three
// characters and so still long enough for IsKeyValueLine.
std::string KeyLine(const char* key, const char* value) {
    return std::string(key != nullptr ? key : "") + " = " + (value != nullptr ? value : "");
}

bool IsAbsoluteWindowsPath(const std::string& path) {
    return (path.size() >= 2 && path[1] == ':') || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
}

}  // namespace

// ---- Files -----------------------------------------------------------------------------------

BOOL CIniFile::Open(const std::string& path, CFileException* error) {
    std::string full = path;
    if (!IsAbsoluteWindowsPath(path)) {
        std::string folder = platform::GetCurrentWindowsFolder();
        if (!folder.empty() && folder.back() != '\\') folder += '\\';
        full = folder + path;
    }
    m_strPath = full;
    try {
        Load();
        return TRUE;
    } catch (const CFileException& e) {
        if (error != nullptr) *error = e;
        return FALSE;
    }
}

BOOL CIniFile::Create(const std::string& path, CFileException* error) {
    DWORD osError = 0;
    if (!data_files::Write(path, 0, "  ", 2, true, osError)) {
        if (error != nullptr) error->SetFromOsError(static_cast<LONG>(osError), path);
        return FALSE;
    }
    return Open(path, error);
}

// Reads into a local string first: when the read fails, the previous image and position stay as
// they were.
void CIniFile::Load() {
    std::string bytes;
    DWORD osError = 0;
    if (!data_files::Read(m_strPath, 0, data_files::kRest, bytes, osError)) {
        // A file that changed size while it was read gives the framework's copy failure.
        if (osError == ERROR_HANDLE_EOF) osError = ERROR_CANNOT_COPY;
        CFileException error;
        error.SetFromOsError(static_cast<LONG>(osError), m_strPath);
        throw error;
    }
    SetImage(std::move(bytes));
}

// There is no changed flag: the file is read again and compared byte by byte. An edit that was
// undone counts as unmodified, a change made by another program as modified, and an unreadable
// file throws.
BOOL CIniFile::IsModified() {
    std::string bytes;
    DWORD osError = 0;
    if (!data_files::Read(m_strPath, 0, data_files::kRest, bytes, osError)) {
        CFileException error;
        error.SetFromOsError(static_cast<LONG>(osError), m_strPath);
        throw error;
    }
    return bytes != m_image ? TRUE : FALSE;
}

// FALSE means there was nothing to write; failures throw. As IsModified reads the file first, a
// file that has disappeared makes Save throw instead of being created again.
BOOL CIniFile::Save(BOOL backup) {
    if (!IsModified()) return FALSE;
    // Has to come before the write, since it copies the file from disk; if it throws, nothing is
    // written.
    if (backup) Backup();
    DWORD osError = 0;
    std::uint64_t size = 0;
    // The size on disk is checked after a successful write, so a short file is reported too;
    // osError may then still be 0, and ERROR_CANNOT_COPY stands in.
    if (!data_files::Write(m_strPath, 0, m_image.data(), m_image.size(), true, osError) ||
        !data_files::Size(m_strPath, size, osError) || size != m_image.size()) {
        CFileException error;
        error.SetFromOsError(static_cast<LONG>(osError != 0 ? osError : ERROR_CANNOT_COPY), m_strPath);
        throw error;
    }
    return TRUE;
}

void CIniFile::Backup() {
    DWORD osError = 0;
    auto from = data_files::Map(m_strPath, osError);
    auto to = data_files::Map(m_strPath + ".bak", osError);
    std::error_code ec;
    if (from && to && std::filesystem::is_regular_file(*from, ec))
        std::filesystem::copy_file(*from, *to, std::filesystem::copy_options::overwrite_existing, ec);
    else
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) {
        if (osError == 0) osError = from ? data_files::OpenError(*from, false) : ERROR_PATH_NOT_FOUND;
        CFileException error;
        error.SetFromOsError(static_cast<LONG>(osError), m_strPath);
        throw error;
    }
}

void CIniFile::Close() {
    m_strLine.clear();
    m_strPath.clear();
    m_image.clear();
    m_image.shrink_to_fit();
    m_nPos = 0;
}

BOOL CIniFile::GetStatus(CFileStatus& status) const {
    DWORD osError = 0;
    auto path = data_files::Map(m_strPath, osError);
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(*path, ec)) return FALSE;
    status.m_size = std::filesystem::file_size(*path, ec);
    status.m_mtime = std::filesystem::last_write_time(*path, ec);
    status.m_szFullName = m_strPath;
    return ec ? FALSE : TRUE;
}

// ---- Navigation ------------------------------------------------------------------------------

void CIniFile::ThrowBadSeek() const { throw CFileException(CFileException::badSeek, -1, m_strPath); }

// Returns FALSE at the end of the image; a blank line gives TRUE with an empty m_strLine. A line
// ends at LF or CR LF, and a lone CR belongs to the line. "a\r\n" is one line, not two.
BOOL CIniFile::ReadLine() {
    m_strLine.clear();
    if (m_nPos >= m_image.size()) return FALSE;
    std::string line;
    while (m_nPos < m_image.size()) {
        char c = m_image[m_nPos++];
        if (c == '\n') break;
        if (c == '\r' && m_nPos < m_image.size() && m_image[m_nPos] == '\n') {
            ++m_nPos;
            break;
        }
        line.push_back(c);
    }
    m_strLine = Trim(line);
    return TRUE;
}

// The first matching header wins and the position is left on it, so the next ReadLine gives the
// header. After -1 the position is at the end; a null section returns 0 without moving.
long long CIniFile::FindSection(const char* section) {
    if (section == nullptr) return 0;
    SeekToBegin();
    for (;;) {
        std::size_t offset = m_nPos;
        if (!ReadLine()) return -1;
        if (IsSectionLine(m_strLine, section)) {
            m_nPos = offset;
            return static_cast<long long>(offset);
        }
    }
}

void CIniFile::SeekToSection(const char* section) {
    long long offset = FindSection(section);
    if (offset < 0) ThrowBadSeek();
    // Needed for a null section, where FindSection has not moved the position.
    m_nPos = static_cast<std::size_t>(offset);
}

void CIniFile::EnterSection(const char* section) {
    SeekToSection(section);
    if (section != nullptr) ReadLine();  // the header itself
}

// Gives the offset of the first matching line and leaves the position after it. A missing key
// gives -1, but a missing section throws.
long long CIniFile::FindKey(const char* section, const char* key) {
    EnterSection(section);
    for (;;) {
        std::size_t offset = m_nPos;
        // The header test comes first: "[a=b]" would also pass as a key line, yet it ends the
        // section.
        if (!ReadLine() || IsSectionHeader(m_strLine)) return -1;
        if (IsKeyLine(m_strLine, key)) return static_cast<long long>(offset);
    }
}

BOOL CIniFile::SectionExists(const char* section) { return FindSection(section) != -1; }

BOOL CIniFile::KeyExists(const char* section, const char* key) { return FindKey(section, key) != -1; }

// ---- Line tests ------------------------------------------------------------------------------

BOOL CIniFile::IsComment(const std::string& line) const { return !line.empty() && line[0] == ';'; }

BOOL CIniFile::IsSectionHeader(const std::string& line) const {
    return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// Needs a character before the first "=" and three in all: "a=b" and "ab=" pass, "a=" does not.
// Comments are not excluded, so ";a=b" is a line with key ";a".
BOOL CIniFile::IsKeyValueLine(const std::string& line) const {
    std::size_t equals = line.find('=');
    return line.size() >= 3 && equals != std::string::npos && equals >= 1;
}

BOOL CIniFile::IsSectionLine(const std::string& line, const char* section) const {
    return section != nullptr && IsSectionHeader(line) && EqualNoCase(GetSectionOfLine(line), Trim(section));
}

BOOL CIniFile::IsKeyLine(const std::string& line, const char* key) const {
    return key != nullptr && IsKeyValueLine(line) && EqualNoCase(GetKeyOfLine(line), Trim(key));
}

std::string CIniFile::GetSectionOfLine(const std::string& line) const {
    if (!IsSectionHeader(line)) throw CNotSupportedException();
    return Trim(std::string_view(line).substr(1, line.size() - 2));
}

std::string CIniFile::GetKeyOfLine(const std::string& line) const {
    if (!IsKeyValueLine(line)) throw CNotSupportedException();
    return Trim(std::string_view(line).substr(0, line.find('=')));
}

std::string CIniFile::GetValueOfLine(const std::string& line) const {
    if (!IsKeyValueLine(line)) throw CNotSupportedException();
    return Trim(std::string_view(line).substr(line.find('=') + 1));
}

// ---- Reading values --------------------------------------------------------------------------

DWORD CIniFile::GetString(const char* section, const char* key, const char* defaultValue,
                          std::string& value) {
    // A null default keeps what the caller put in value, and that is the result when no key
    // matches.
    if (defaultValue != nullptr) value = defaultValue;
    EnterSection(section);
    // Runs on to the end of the section, so the last duplicate wins, whereas FindKey, ReplaceKey
    // and DeleteKey act on the first.
    while (ReadLine() && !IsSectionHeader(m_strLine))
        if (IsKeyLine(m_strLine, key)) value = GetValueOfLine(m_strLine);
    return static_cast<DWORD>(value.size());
}

// The empty default makes a missing key and an empty value look alike; both give defaultValue.
int CIniFile::GetInt(const char* section, const char* key, int defaultValue) {
    std::string text;
    GetString(section, key, "", text);
    return text.empty() ? defaultValue : DecimalTextToInt(text);
}

// The result tells what stopped the scan: TRUE for a following header, FALSE for the end of the
// image; values is filled either way. Map keys are case-sensitive, so "K" and "k" become two
// entries.
BOOL CIniFile::GetSection(const char* section, std::map<std::string, std::string>& values) {
    values.clear();
    EnterSection(section);
    while (ReadLine()) {
        if (IsSectionHeader(m_strLine)) return TRUE;
        if (IsKeyValueLine(m_strLine)) values[GetKeyOfLine(m_strLine)] = GetValueOfLine(m_strLine);
    }
    return FALSE;
}

BOOL CIniFile::GetKeyNames(const char* section, std::vector<std::string>& keys) {
    keys.clear();
    EnterSection(section);
    while (ReadLine()) {
        if (IsSectionHeader(m_strLine)) return TRUE;
        if (IsKeyValueLine(m_strLine)) keys.push_back(GetKeyOfLine(m_strLine));
    }
    return FALSE;
}

BOOL CIniFile::GetSectionNames(std::vector<std::string>& sections) {
    sections.clear();
    SeekToBegin();
    while (ReadLine())
        if (IsSectionHeader(m_strLine)) sections.push_back(GetSectionOfLine(m_strLine));
    return TRUE;
}

BOOL CIniFile::IsSectionEmpty(const char* section) {
    EnterSection(section);
    while (ReadLine() && !IsSectionHeader(m_strLine))
        if (IsKeyValueLine(m_strLine)) return FALSE;
    return TRUE;
}

// ---- Changing the image ----------------------------------------------------------------------

std::vector<std::string> CIniFile::ReadAllLines() {
    std::vector<std::string> lines;
    // The lines come back trimmed, so an edit also drops the indentation of lines it does not
    // touch.
    SeekToBegin();
    while (ReadLine()) lines.push_back(m_strLine);
    return lines;
}

void CIniFile::Rebuild(const std::vector<std::string>& lines) {
    std::string image;
    for (const auto& line : lines) {
        image += line;
        image += kLineEnd;
    }
    SetImage(std::move(image));
}

void CIniFile::AppendSection(const char* section) {
    // Closes a last line that has no line end; after "k = 1\r\n" it leaves a blank line before the
    // header instead.
    m_image += kLineEnd;
    m_image += "[";
    m_image += section != nullptr ? section : "";
    m_image += "]";
    m_image += kLineEnd;
    SeekToEnd();
}

void CIniFile::InsertKey(const char* section, const char* key, const char* value) {
    std::vector<std::string> lines = ReadAllLines();
    std::size_t at = 0;
    if (section == nullptr) {
        while (at < lines.size() && IsComment(lines[at])) ++at;
    } else {
        while (at < lines.size() && !IsSectionLine(lines[at], section)) ++at;
        if (at < lines.size()) ++at;  // after the header; a missing section puts the key last
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), KeyLine(key, value));
    Rebuild(lines);
}

void CIniFile::ReplaceKey(const char* section, const char* key, const char* value) {
    std::vector<std::string> lines = ReadAllLines();
    std::size_t at = 0;
    if (section != nullptr) {
        while (at < lines.size() && !IsSectionLine(lines[at], section)) ++at;
        if (at < lines.size()) ++at;
    }
    // The scan does not stop at the next header, so the key must be known to be in the section;
    // WriteString makes sure of it with KeyExists.
    for (; at < lines.size(); ++at) {
        if (IsKeyLine(lines[at], key)) {
            lines[at] = KeyLine(key, value);
            break;
        }
    }
    Rebuild(lines);
}

void CIniFile::DeleteKey(const char* section, const char* key, BOOL remove) {
    if (FindKey(section, key) == -1) ThrowBadSeek();  // a missing section throws there already
    std::vector<std::string> lines = ReadAllLines();
    std::size_t at = 0;
    if (section != nullptr) {
        while (at < lines.size() && !IsSectionLine(lines[at], section)) ++at;
        // FindKey has shown that the section exists, so at is on its header and moving on stays in
        // range.
        ++at;
    }
    for (; at < lines.size(); ++at) {
        if (IsKeyLine(lines[at], key)) {
            // Commenting out turns "k = 1" into "; k = 1", whose key is now "; k", so a lookup of
            // k passes over it.
            if (remove)
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
            else
                lines[at] = "; " + lines[at];
            break;
        }
    }
    Rebuild(lines);
}

void CIniFile::DeleteSection(const char* section) {
    if (section == nullptr) return;
    std::vector<std::string> kept;
    bool dropping = false;
    for (auto& line : ReadAllLines()) {
        // Decided anew at each header, so every section of that name goes, while lines before the
        // first header are kept.
        if (IsSectionHeader(line)) dropping = IsSectionLine(line, section) != 0;
        if (!dropping) kept.push_back(std::move(line));
    }
    Rebuild(kept);
}

void CIniFile::RemoveEmptySections() {
    std::vector<std::string> sections;
    GetSectionNames(sections);
    for (const auto& name : sections) {
        std::vector<std::string> keys;
        // GetKeyNames would throw for a section that is gone.
        if (!SectionExists(name.c_str())) continue;  // dropped with an earlier twin
        GetKeyNames(name.c_str(), keys);
        if (keys.empty()) DeleteSection(name.c_str());
    }
}

void CIniFile::WriteString(const char* section, const char* key, const char* value) {
    if (value == nullptr) {
        DeleteKey(section, key, TRUE);
    } else if (key == nullptr) {
        DeleteSection(section);
    } else if (!SectionExists(section)) {
        // KeyExists would throw for a missing section, hence the section test before it. A null
        // section counts as existing and does not get here.
        AppendSection(section);
        InsertKey(section, key, value);
    } else if (KeyExists(section, key)) {
        ReplaceKey(section, key, value);
    } else {
        InsertKey(section, key, value);
    }
}
