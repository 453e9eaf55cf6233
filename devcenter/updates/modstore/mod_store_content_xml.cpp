/*
 * Parses the document, demands the root "content" and turns its "modstore" children into records.
 */
#include "devcenter/updates/modstore/mod_store_content_xml.h"

#include "common/data/xml_file.h"
#include "devcenter/updates/modstore/mod_store_errors.h"

std::vector<CModStoreContentEntry> ReadModStoreContentXml(std::string_view document,
                                                          const std::string& errorText) {
    CXmlFile xml(document);
    xml.FindElementOrThrow("content", kErrModStoreNoSetup, errorText.c_str());
    std::vector<CModStoreContentEntry> entries;
    // Each successful call moves on to the next child, which the getters then read; with no such
    // child the result is an empty vector, not an error.
    while (xml.FindChildElem("modstore"))
        entries.push_back({xml.GetChildData(), xml.GetChildAttrib("hwid"), xml.GetChildAttrib("localfile")});
    return entries;
}
