// CXmlFile: the suite's XML document: CMarkup with typed number and byte-block elements, lookups
// that can raise the suite's exception, a document text that always starts with the one fixed
// declaration, and saving to a file. Reports, status files and control-request answers use it.
#pragma once

#include <string>
#include <string_view>

#include "common/data/markup.h"
#include "common/data/mem_block.h"

class CXmlFile : public CMarkup {
public:
    static constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\r\n";

    CXmlFile() = default;
    explicit CXmlFile(std::string_view document) : CMarkup(document) {}
    ~CXmlFile() override = default;

    virtual BOOL AddChildNumber(std::string_view name, int value);
    virtual BOOL AddChildBlock(std::string_view name, const CMemBlock& block);

    // Attributes of the current child element: "0x%08X" / "%d"; 0 when no child is current.
    BOOL AddElementHex(std::string_view name, DWORD value);
    BOOL AddElementInt(std::string_view name, int value);
    // Child elements of the current element; 0 when no element is current.
    BOOL AddChildHex(std::string_view name, DWORD value);
    BOOL AddChildInt(std::string_view name, int value);

    // 1 when found; when missing 0 for code 0, else throws CExceptionExt(code, text, 0, 0).
    BOOL FindChildOrThrow(std::string_view name, int code, const char* text = nullptr);
    BOOL FindElementOrThrow(std::string_view name, int code, const char* text = nullptr);

    // The text of the first child with the name, searched from the first child; the child position
    // is left on it. Empty when there is none.
    std::string GetChildText(std::string_view name);
    int GetChildInt(std::string_view name);  // decimal only
    static std::string IntToString(int value);

    std::string GetDocument() const;  // the declaration exactly once, then the document
    // Writes GetDocument to a new or truncated file as it is (CR LF stays CR LF). When the file
    // cannot be written: 0 for code 0, else throws CExceptionExt(code, path, last error, 0).
    BOOL SaveToFile(const std::string& path, int code = 0);
};
