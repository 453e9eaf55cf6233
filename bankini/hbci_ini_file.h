// CHbciIniFile: the home-banking kernel's "hbcikrnl.ini" in the Windows folder, held whole as one
// text and edited with text searches, and the reader sections and [CardReader] lines it writes.
// Not the common runtime's ini-file class: this one keeps every byte it does not edit as it was.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/win_types.h"

class CHbciIniFile {
public:
    // The read buffer of the file: the text holds at most one byte less. A larger file, or one
    // with a NUL byte, is not opened, so that saving can never drop what could not be read.
    static constexpr std::size_t kReadBufferSize = 30000;
    static constexpr const char* kFileName = "hbcikrnl.ini";
    static constexpr const char* kMakerName = "VARNOX";

    CHbciIniFile();

    // The Windows path of the file: the Windows folder and "hbcikrnl.ini".
    const std::string& GetPathName() const { return m_strPath; }

    // Read-only: the file must exist. Otherwise it is created when missing, never truncated.
    // FALSE (and nothing shown) when it cannot be opened or read whole.
    BOOL Open(BOOL readOnly);
    // Writes the text back unless opened read-only, then closes; FALSE when writing failed.
    BOOL Save();
    // The text, only while open; returns the open flag.
    BOOL GetText(std::string& text) const;

    void AddReader(const std::string& stem, const std::string& readerName, int port, BOOL b1Reader,
                   BOOL active, BOOL with32Bit);
    void RemoveReader(const std::string& stem);
    // Removes the sections and [CardReader] lines that name the maker (the home-banking program's
    // own entries for the maker's PC/SC readers).
    void RemoveAllMakerEntries();
    BOOL IsReaderActive(const std::string& stem) const;
    BOOL HasActiveReader() const;

    // Text operations.
    void AddSectionHeader(const std::string& name);
    // Both null: an empty line.
    void AddLine(const char* key, const char* value);
    void RemoveSection(const std::string& name);
    void RemoveCardReaderLine(const std::string& name);
    void RegisterReader(const std::string& sectionName, BOOL active, BOOL exclusive);
    int ReplaceAll(const std::string& oldText, const std::string& newText);

private:
    // The [CardReader] section: where its body begins and ends; false when there is none.
    bool FindCardReaderBody(std::size_t& headerPos, std::size_t& bodyBegin, std::size_t& bodyEnd) const;

    std::string m_strText;
    std::string m_strPath;
    BOOL m_bReadOnly = FALSE;
    BOOL m_bOpen = FALSE;
};
