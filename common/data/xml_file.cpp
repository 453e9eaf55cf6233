/*
 * Turns numbers and byte blocks into text for markup elements and attributes, and adds throwing
 * lookups and saving. The typed adders format a value and pass it to AddChildElem or
 * AddChildAttrib, so they depend on the position set by earlier navigation or adding. Saving takes
 * its text from GetDocument, which puts the declaration in order first, and hands it to
 * data_files::Write.
 */
#include "common/data/xml_file.h"

#include <cstdio>

#include "common/data/exception_ext.h"
#include "common/data/file_access.h"
#include "common/data/hex_text.h"
#include "platform/base/error.h"

namespace {

// Longer blocks are cut to this many bytes; at three characters a byte the element text has at
// most 12288 characters.
constexpr DWORD kBlockTextBytes = 4096;

std::string HexText(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Removes every copy of the declaration, with or without its line end.
void RemoveDeclarations(std::string& text) {
    const std::string declaration = CXmlFile::kDeclaration;
    const std::string bare = declaration.substr(0, declaration.size() - 2);
    // The long form goes first because the bare one is its beginning: removing the bare one first
    // would leave its CR LF behind in the text.
    for (const std::string* form : {&declaration, &bare}) {
        // The search resumes where text was just cut out, so copies standing directly behind one
        // another are found too.
        for (size_t at = text.find(*form); at != std::string::npos; at = text.find(*form, at))
            text.erase(at, form->size());
    }
}

}  // namespace

std::string CXmlFile::IntToString(int value) { return std::to_string(value); }

BOOL CXmlFile::AddElementHex(std::string_view name, DWORD value) {
    if (!HasChildElem()) return FALSE;
    return AddChildAttrib(name, HexText(value)) ? TRUE : FALSE;
}

BOOL CXmlFile::AddElementInt(std::string_view name, int value) {
    if (!HasChildElem()) return FALSE;
    return AddChildAttrib(name, IntToString(value)) ? TRUE : FALSE;
}

BOOL CXmlFile::AddChildHex(std::string_view name, DWORD value) {
    return AddChildElem(name, HexText(value)) ? TRUE : FALSE;
}

BOOL CXmlFile::AddChildInt(std::string_view name, int value) {
    return AddChildElem(name, IntToString(value)) ? TRUE : FALSE;
}

BOOL CXmlFile::AddChildNumber(std::string_view name, int value) { return AddChildInt(name, value); }

BOOL CXmlFile::AddChildBlock(std::string_view name, const CMemBlock& block) {
    std::string text;
    block.ToHexString(text, kBlockTextBytes, FALSE);
    return AddChildElem(name, text) ? TRUE : FALSE;
}

BOOL CXmlFile::FindChildOrThrow(std::string_view name, int code, const char* text) {
    if (FindChildElem(name)) return TRUE;
    if (code != 0) ThrowExceptionExt(code, text, 0, 0);
    return FALSE;
}

BOOL CXmlFile::FindElementOrThrow(std::string_view name, int code, const char* text) {
    if (FindElem(name)) return TRUE;
    if (code != 0) ThrowExceptionExt(code, text, 0, 0);
    return FALSE;
}

std::string CXmlFile::GetChildText(std::string_view name) {
    // Without the reset the search would go on behind the current child and miss an earlier one
    // with the name.
    ResetChildPos();
    if (!FindChildElem(name)) return {};
    return GetChildData();
}

int CXmlFile::GetChildInt(std::string_view name) { return DecimalTextToInt(GetChildText(name)); }

std::string CXmlFile::GetDocument() const {
    std::string text = GetDoc();
    RemoveDeclarations(text);
    return kDeclaration + text;
}

BOOL CXmlFile::SaveToFile(const std::string& path, int code) {
    std::string document = GetDocument();
    DWORD error = 0;
    if (data_files::Write(path, 0, document.data(), document.size(), true, error)) return TRUE;
    // For a caller with code 0 this is the only way to learn the cause; the exception carries the
    // same error as its first value.
    SetLastError(error);
    if (code != 0) ThrowExceptionExt(code, path, static_cast<LONG>(error), 0);
    return FALSE;
}
