// content.xml, the index of a multiple module store: one record per single store inside it (entry
// name, hardware string, name of a separate store file). Reading the document only; choosing and
// opening a store is CVintaAModulStoreFile's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct CModStoreContentEntry {
    std::string m_strEntry;      // the element's text: entry name of the single store
    std::string m_strHwId;       // attribute "hwid"
    std::string m_strLocalFile;  // attribute "localfile"
};

// The "modstore" children of the root "content", in document order. No root: CExceptionExt 10305
// with the given text.
std::vector<CModStoreContentEntry> ReadModStoreContentXml(std::string_view document,
                                                          const std::string& errorText);
