// CIniFile: an ini file ("[section]" headers, "key = value" lines, ";" comments) held whole in
// memory. Lookups read the image line by line; changes rebuild it; Save writes it back only when
// it differs from the file, optionally keeping a ".bak" copy. Paths are Windows paths.
// Failures are the framework's file exception (file_exception.h), as the callers expect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/file_exception.h"
#include "platform/base/win_types.h"

struct CFileStatus {
    std::uint64_t m_size = 0;
    std::filesystem::file_time_type m_mtime{};
    std::string m_szFullName;
};

class CIniFile {
public:
    static constexpr const char* kRuntimeClassName = "CIniFile";

    CIniFile() = default;
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;
    virtual ~CIniFile() = default;

    virtual const char* GetRuntimeClassName() const { return kRuntimeClassName; }

    // Files. Open and Create turn a file error into 0 and copy it into `error`; the others throw.
    virtual std::string GetPathName() const { return m_strPath; }
    virtual BOOL GetStatus(CFileStatus& status) const;
    virtual BOOL IsModified();
    virtual BOOL HasPathName() const { return !m_strPath.empty(); }
    virtual void Close();
    virtual BOOL Save(BOOL backup = FALSE);
    virtual BOOL Create(const std::string& path, CFileException* error = nullptr);
    virtual BOOL Open(const std::string& path, CFileException* error = nullptr);
    virtual void Load();
    virtual void Backup();

    // Lookups. A section that does not exist throws CFileException(badSeek); a null section means
    // the lines before the first header.
    virtual BOOL IsSectionEmpty(const char* section);
    virtual BOOL KeyExists(const char* section, const char* key);
    virtual BOOL SectionExists(const char* section);
    virtual BOOL GetSection(const char* section, std::map<std::string, std::string>& values);
    virtual BOOL GetKeyNames(const char* section, std::vector<std::string>& keys);
    virtual BOOL GetSectionNames(std::vector<std::string>& sections);
    virtual int GetInt(const char* section, const char* key, int defaultValue);
    virtual DWORD GetString(const char* section, const char* key, const char* defaultValue,
                            std::string& value);

    // Changes to the image; nothing reaches the file before Save.
    virtual void RemoveEmptySections();
    virtual void DeleteKey(const char* section, const char* key, BOOL remove = TRUE);
    virtual void DeleteSection(const char* section);
    virtual void WriteString(const char* section, const char* key, const char* value);
    virtual void AppendSection(const char* section);
    virtual void InsertKey(const char* section, const char* key, const char* value);
    virtual void ReplaceKey(const char* section, const char* key, const char* value);

    // Navigation in the image.
    virtual void SeekToBegin() { m_nPos = 0; }
    virtual void SeekToEnd() { m_nPos = m_image.size(); }
    virtual void SeekToSection(const char* section);
    virtual long long FindSection(const char* section);
    virtual long long FindKey(const char* section, const char* key);
    virtual BOOL ReadLine();
    const std::string& GetLine() const { return m_strLine; }

    // Line tests and parts.
    virtual BOOL IsKeyLine(const std::string& line, const char* key) const;
    virtual BOOL IsKeyValueLine(const std::string& line) const;
    virtual BOOL IsSectionLine(const std::string& line, const char* section) const;
    virtual BOOL IsSectionHeader(const std::string& line) const;
    virtual BOOL IsComment(const std::string& line) const;
    virtual std::string GetKeyOfLine(const std::string& line) const;
    virtual std::string GetValueOfLine(const std::string& line) const;
    virtual std::string GetSectionOfLine(const std::string& line) const;

protected:
    // For classes that hold the image elsewhere than in a file.
    void SetImage(std::string image) {
        m_image = std::move(image);
        m_nPos = 0;
    }
    const std::string& GetImage() const { return m_image; }

private:
    [[noreturn]] void ThrowBadSeek() const;
    // The lines of the image as ReadLine gives them.
    std::vector<std::string> ReadAllLines();
    void Rebuild(const std::vector<std::string>& lines);
    // Positions after the header of the section (or at the start for none); throws when missing.
    void EnterSection(const char* section);

    std::string m_strLine;
    std::string m_strPath;
    std::string m_image;
    std::size_t m_nPos = 0;
};
