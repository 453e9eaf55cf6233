// CTransferFileContainer: reads a transfer file (".vrnx"), plain or gzip-compressed, into memory,
// checks its descriptor and entry table against the image, unscrambles the entry data and then
// finds, checks, lists and extracts entries. Transfer files come from outside the suite: every
// offset, count and size in them is checked before use. It never writes a transfer file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/data/exception_ext.h"
#include "devcenter/updates/transfer/transfer_file_header.h"
#include "platform/base/win_types.h"

class CTransferFileContainer {
public:
    // The most bytes a file or its inflated image may have; larger ones are refused as damaged.
    static constexpr DWORD kDefaultMaxImageSize = 256u * 1024 * 1024;
    // The one-byte value that entry data are scrambled with (exclusive-or).
    static constexpr BYTE kScrambleByte = 0x5A;

    CTransferFileContainer() = default;
    virtual ~CTransferFileContainer() = default;
    CTransferFileContainer(const CTransferFileContainer&) = delete;
    CTransferFileContainer& operator=(const CTransferFileContainer&) = delete;

    // Frees a loaded image, then loads the file. Throws CExceptionExt in throw mode, else FALSE.
    BOOL Open(const std::string& path, BOOL throwOnError);
    // Loads a file's bytes the caller already read (and checked): what is checked is what is used.
    // `name` stands for the file in the log and the errors.
    BOOL OpenBytes(const std::string& name, const std::string& bytes, BOOL throwOnError);
    BOOL Close();
    BOOL IsOpen();
    void SetThrowOnError(BOOL flag) { m_bThrow = flag; }
    BOOL GetThrowOnError() const { return m_bThrow; }

    BOOL GetDescriptor(CTransferFileHeader& descriptor);
    BOOL CheckClass(DWORD expected);
    BOOL CheckType(DWORD expected);

    // Finds the entry (names compared in upper case) and gives its size; with `data` also a pointer
    // to its plain data inside the image, after checking the data check value. The pointer is
    // valid until the next Open, Close or destruction.
    BOOL ReadFile(const std::string& name, const BYTE** data, DWORD& size);
    DWORD GetFileSize(const std::string& name);
    BOOL FileExists(const std::string& name);

    BOOL ListFiles(const std::string& pattern, std::vector<std::string>& names);
    static BOOL MatchWildcard(const std::string& pattern, const std::string& name);

    BOOL ExtractFile(const std::string& name, const std::string& targetPath);
    // Extracts every matching entry into the folder; the count, 0 when one failed or none matched.
    // An entry whose name would reach outside the folder is not written.
    DWORD ExtractFiles(const std::string& pattern, const std::string& folder);

    // The entry at the index, or none when the index is not below the entry count.
    const CTransferFileEntry* GetEntry(DWORD index);
    DWORD GetEntryCount() const { return static_cast<DWORD>(m_entries.size()); }

    DWORD GetImageSize() const { return static_cast<DWORD>(m_image.size()); }
    BOOL IsCompressed() const { return m_bCompressed; }
    float GetCompressionRatio() const;
    const std::string& GetLogText() const { return m_strLog; }
    const std::string& GetFileName() const { return m_strFileName; }

    // Lowers (or raises) the size bound of files and inflated images.
    void SetMaxImageSize(DWORD bytes) { m_nMaxImageSize = bytes; }

protected:
    // Appends one line, the language text of the key filled with the values, ending CR LF.
    void Log(const std::string& key, std::initializer_list<std::string> values);

private:
    BOOL OpenSource(const std::string& path, const std::string* bytes, BOOL throwOnError);
    void Load();
    void LoadImage(const std::string& file);
    void Inflate(const std::string& file);
    void CheckHeader();
    void CheckLayout();
    void DecodeEntries();
    // In throw mode throws the code with the text; otherwise FALSE.
    BOOL Fail(int code, const std::string& text, LONG value1 = 0);

    std::string m_strLog;
    std::string m_strFileName;
    std::vector<BYTE> m_image;
    BOOL m_bThrow = TRUE;
    BOOL m_bLoaded = FALSE;
    BOOL m_bCompressed = FALSE;
    DWORD m_nCompressedSize = 0;
    DWORD m_nMaxImageSize = kDefaultMaxImageSize;
    // The descriptor bytes as read (zero-padded when the image is shorter) and the entry table,
    // taken before the data are unscrambled.
    std::vector<BYTE> m_descriptor;
    std::vector<CTransferFileEntry> m_entries;
    // Each entry name in upper case and the index of the first entry of that name in the table:
    // lookups take constant time however many entries the file has.
    std::unordered_map<std::string, std::size_t> m_entryIndex;
};
