#include "bankini/hbci_ini_file.h"

#include <string_view>

#include "bankini/hbci_reader_models.h"
#include "common/data/file_access.h"
#include "platform/base/special_folder.h"
#include "platform/base/text_case.h"

namespace {

bool SameAt(const std::string& text, std::size_t pos, std::string_view needle, bool ignoreCase) {
    if (pos > text.size() || text.size() - pos < needle.size()) return false;
    std::string_view here = std::string_view(text).substr(pos, needle.size());
    return ignoreCase ? platform::EqualNoCase(here, needle) : here == needle;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the text of the line at `lineBegin` begins: after its blanks (spaces, tabs) and a UTF-8
// byte-order mark, which the kernel's ini readers skip as well.
std::size_t LineContentStart(const std::string& text, std::size_t lineBegin) {
    std::size_t pos = lineBegin;
    for (;;) {
        if (pos < text.size() && IsBlank(text[pos])) {
            ++pos;
        } else if (SameAt(text, pos, kByteOrderMark, false)) {
            pos += kByteOrderMark.size();
        } else {
            return pos;
        }
    }
}

// The position just after the line that holds `pos` (after its LF), or the end of the text.
std::size_t EndOfLine(const std::string& text, std::size_t pos) {
    std::size_t lf = text.find('\n', pos);
    return lf == std::string::npos ? text.size() : lf + 1;
}

// The first line whose text begins with `needle` (and, for `thenEquals`, goes on
// with blanks and "="): the line's begin, or npos. Headers and entries are looked for only as a
// line's own text, so that a name that merely contains another name, or a value that contains a
// header, is never cut into.
std::size_t FindLineStartingWith(const std::string& text, const std::string& needle, bool thenEquals) {
    for (std::size_t line = 0; line < text.size(); line = EndOfLine(text, line)) {
        std::size_t pos = LineContentStart(text, line);
        if (!SameAt(text, pos, needle, true)) continue;
        if (!thenEquals) return line;
        pos += needle.size();
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        if (pos < text.size() && text[pos] == '=') return line;
    }
    return std::string::npos;
}

// Where the section whose body begins at `bodyBegin` ends: at the next line that holds a "["
// anywhere, or at the end of the text. Any line that could be read as a header (indented, behind
// a byte-order mark, or otherwise odd) thus ends a cut, and a cut never takes part of a line.
std::size_t SectionEnd(const std::string& text, std::size_t bodyBegin) {
    for (std::size_t line = bodyBegin; line < text.size(); line = EndOfLine(text, line)) {
        if (std::string_view(text).substr(line, EndOfLine(text, line) - line).find('[') !=
            std::string_view::npos)
            return line;
    }
    return text.size();
}

// Where a cut of the line at `line` begins: the line's begin, except that a byte-order mark at the
// start of the file stays there.
std::size_t CutStart(const std::string& text, std::size_t line) {
    return line == 0 && SameAt(text, 0, kByteOrderMark, false) ? kByteOrderMark.size() : line;
}

const char* const kCardReaderHeader = "[CardReader]";
const char* const kActive = "Active";
const char* const kInstalled = "Installed";

}  // namespace

CHbciIniFile::CHbciIniFile()
    : m_strPath(platform::SpecialFolderPath(platform::CSIDL_WINDOWS) + "\\" + kFileName) {}

BOOL CHbciIniFile::Open(BOOL readOnly) {
    m_bReadOnly = readOnly;
    m_bOpen = FALSE;
    m_strText.clear();
    DWORD error = 0;
    if (!readOnly) {
        // Created when missing and never truncated: a write of nothing at the start does both,
        // and fails when the file cannot be written.
        if (!data_files::Write(m_strPath, 0, nullptr, 0, false, error)) return FALSE;
    }
    std::uint64_t size = 0;
    if (!data_files::Size(m_strPath, size, error)) return FALSE;
    if (size >= kReadBufferSize) return FALSE;
    std::string bytes;
    if (!data_files::Read(m_strPath, 0, data_files::kRest, bytes, error)) return FALSE;
    if (bytes.find('\0') != std::string::npos) return FALSE;
    m_strText = std::move(bytes);
    m_bOpen = TRUE;
    return TRUE;
}

BOOL CHbciIniFile::Save() {
    BOOL result = TRUE;
    if (!m_bReadOnly) {
        if (!m_bOpen) {
            result = FALSE;
        } else {
            ReplaceAll("\r\n\r\n\r\n", "\r\n");
            ReplaceAll("\n\n", "\n");
            DWORD error = 0;
            // The new text goes over the old one and the file is cut after it, so there is never a
            // moment with an empty file.
            if (!data_files::Write(m_strPath, 0, m_strText.data(), m_strText.size(), true, error))
                result = FALSE;
        }
    }
    m_bOpen = FALSE;
    return result;
}

BOOL CHbciIniFile::GetText(std::string& text) const {
    if (m_bOpen) text = m_strText;
    return m_bOpen;
}

int CHbciIniFile::ReplaceAll(const std::string& oldText, const std::string& newText) {
    if (oldText.empty()) return 0;
    // Each search starts again at the beginning, so that runs shrink the way the kernel's own
    // tools leave them; a replacement that contains the old text searches on after itself instead
    // of forever.
    const bool restart = newText.find(oldText) == std::string::npos;
    int count = 0;
    std::size_t pos = m_strText.find(oldText);
    while (pos != std::string::npos) {
        m_strText.replace(pos, oldText.size(), newText);
        ++count;
        pos = m_strText.find(oldText, restart ? 0 : pos + newText.size());
    }
    return count;
}

void CHbciIniFile::AddSectionHeader(const std::string& name) { m_strText += "\r\n[" + name + "]\r\n"; }

void CHbciIniFile::AddLine(const char* key, const char* value) {
    if (key == nullptr && value == nullptr) {
        m_strText += "\r\n";
        return;
    }
    m_strText += std::string(key ? key : "") + "=" + (value ? value : "") + "\r\n";
}

void CHbciIniFile::RemoveSection(const std::string& name) {
    const std::string header = "[" + name + "]";
    for (;;) {
        std::size_t line = FindLineStartingWith(m_strText, header, false);
        if (line == std::string::npos) return;
        std::size_t begin = CutStart(m_strText, line);
        m_strText.erase(begin, SectionEnd(m_strText, EndOfLine(m_strText, line)) - begin);
    }
}

void CHbciIniFile::RemoveCardReaderLine(const std::string& name) {
    if (name.empty()) return;
    for (;;) {
        std::size_t line = FindLineStartingWith(m_strText, name, true);
        if (line == std::string::npos) return;
        std::size_t begin = CutStart(m_strText, line);
        m_strText.erase(begin, EndOfLine(m_strText, line) - begin);
    }
}

bool CHbciIniFile::FindCardReaderBody(std::size_t& headerPos, std::size_t& bodyBegin,
                                      std::size_t& bodyEnd) const {
    headerPos = FindLineStartingWith(m_strText, kCardReaderHeader, false);
    if (headerPos == std::string::npos) return false;
    bodyBegin = EndOfLine(m_strText, headerPos);
    bodyEnd = SectionEnd(m_strText, bodyBegin);
    return true;
}

void CHbciIniFile::RegisterReader(const std::string& sectionName, BOOL active, BOOL exclusive) {
    std::string before;
    std::string body;
    std::string after;
    std::size_t headerPos = 0;
    std::size_t bodyBegin = 0;
    std::size_t bodyEnd = 0;
    if (FindCardReaderBody(headerPos, bodyBegin, bodyEnd)) {
        before = m_strText.substr(0, bodyBegin);
        // A header on the last line of the file gets its line end before the first entry.
        if (before.empty() || before.back() != '\n') before += "\r\n";
        body = m_strText.substr(bodyBegin, bodyEnd - bodyBegin);
        after = m_strText.substr(bodyEnd);
    } else {
        // At the start of the file, behind its byte-order mark if it has one.
        std::size_t top = CutStart(m_strText, 0);
        before = m_strText.substr(0, top) + std::string(kCardReaderHeader) + "\r\n";
        after = m_strText.substr(top);
    }

    if (exclusive) {
        // Only one terminal is active: every entry whose value is "Active" becomes "Installed".
        std::size_t lineBegin = 0;
        while (lineBegin < body.size()) {
            std::size_t lineEnd = EndOfLine(body, lineBegin);
            std::size_t equals = body.find('=', lineBegin);
            if (equals != std::string::npos && equals < lineEnd) {
                std::size_t valueBegin = equals + 1;
                std::size_t valueEnd = lineEnd;
                while (valueBegin < valueEnd && IsBlank(body[valueBegin])) ++valueBegin;
                while (valueEnd > valueBegin && (IsBlank(body[valueEnd - 1]) || body[valueEnd - 1] == '\r' ||
                                                 body[valueEnd - 1] == '\n'))
                    --valueEnd;
                if (valueEnd - valueBegin == 6 && SameAt(body, valueBegin, kActive, true)) {
                    body.replace(valueBegin, valueEnd - valueBegin, kInstalled);
                    lineEnd = EndOfLine(body, lineBegin);
                }
            }
            lineBegin = lineEnd;
        }
    }

    std::string line = sectionName + "=" + (active ? kActive : kInstalled) + "\r\n";
    m_strText = before + line + body + after;
}

void CHbciIniFile::AddReader(const std::string& stem, const std::string& readerName, int port, BOOL b1Reader,
                             BOOL active, BOOL with32Bit) {
    const std::string systemFolder = platform::SpecialFolderPath(platform::CSIDL_SYSTEM);
    auto addSection = [&](const char* bits, const char* library, BOOL exclusive) {
        const std::string name = stem + bits;
        RemoveSection(name);
        RemoveCardReaderLine(name);
        AddSectionHeader(name);
        AddLine("Standard", (std::string("CTAPI") + bits).c_str());
        AddLine("CompanyName", kMakerName);
        AddLine("ReaderName", readerName.c_str());
        AddLine("Port", std::to_string(port).c_str());
        AddLine("B1-Reader", b1Reader ? "1" : "0");
        AddLine("CtDllName", (systemFolder + "\\" + library).c_str());
        AddLine("PinEntry", "2");
        AddLine(nullptr, nullptr);
        RegisterReader(name, active, exclusive);
    };
    if (with32Bit) addSection("32", "ctcore32.DLL", active);
    addSection("16", "ctcore16.DLL", FALSE);
}

void CHbciIniFile::RemoveReader(const std::string& stem) {
    for (const char* bits : {"16", "32"}) {
        RemoveSection(stem + bits);
        RemoveCardReaderLine(stem + bits);
    }
}

BOOL CHbciIniFile::IsReaderActive(const std::string& stem) const {
    std::size_t headerPos = 0;
    std::size_t bodyBegin = 0;
    std::size_t bodyEnd = 0;
    if (stem.empty() || !FindCardReaderBody(headerPos, bodyBegin, bodyEnd)) return FALSE;
    const std::string body = m_strText.substr(bodyBegin, bodyEnd - bodyBegin);
    std::size_t pos = body.find(stem);
    if (pos == std::string::npos) return FALSE;
    std::size_t lf = body.find('\n', pos);
    const std::string rest = body.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    return rest.find(kActive) != std::string::npos ? TRUE : FALSE;
}

BOOL CHbciIniFile::HasActiveReader() const {
    for (const auto& model : kHbciReaderModels) {
        if (IsReaderActive(model.stem)) return TRUE;
    }
    return FALSE;
}

void CHbciIniFile::RemoveAllMakerEntries() {
    std::size_t headerPos = 0;
    std::size_t bodyBegin = 0;
    std::size_t bodyEnd = 0;
    if (!FindCardReaderBody(headerPos, bodyBegin, bodyEnd)) return;
    // The names are taken from the body as it stood before the first removal.
    const std::string body = m_strText.substr(bodyBegin, bodyEnd - bodyBegin);
    const std::string maker = kMakerName;
    std::size_t lineBegin = 0;
    for (;;) {
        std::size_t lf = body.find('\n', lineBegin);
        if (lf == std::string::npos) break;
        std::string line = body.substr(lineBegin, lf - lineBegin);
        lineBegin = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line.erase(0, LineContentStart(line, 0));
        bool namesMaker = false;
        for (std::size_t i = 0; i + maker.size() <= line.size() && !namesMaker; ++i)
            namesMaker = SameAt(line, i, maker, true);
        if (!namesMaker) continue;
        std::string name = platform::ToUpperCase(line.substr(0, line.find('=')));
        while (!name.empty() && IsBlank(name.back())) name.pop_back();
        if (name.empty()) continue;
        RemoveSection(name);
        RemoveCardReaderLine(name);
    }
}
