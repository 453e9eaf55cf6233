/*
 * Opens a module-store transfer file, takes its "version.xml" entry and copies the version and
 * hardware string into the caller's record. Each failing step throws its own code with the path as
 * text.
 */
#include "devcenter/updates/modstore/mod_store_version_reader.h"

#include "common/data/exception_ext.h"
#include "common/data/xml_file.h"
#include "devcenter/updates/transfer/transfer_file_container.h"

void ReadModStoreVersionFromTransferFile(CModStoreVersionInfo& info, const std::string& path) {
    CTransferFileContainer container;
    if (!container.Open(path, FALSE)) ThrowExceptionExt(kErrModStoreOpen, path);
    const BYTE* data = nullptr;
    DWORD size = 0;
    // A missing entry and one whose check value differs are both "no version.xml".
    if (!container.ReadFile("version.xml", &data, size)) ThrowExceptionExt(kErrModStoreNoVersionXml, path);

    CXmlFile xml(std::string_view(reinterpret_cast<const char*>(data), size));
    // Content that is not XML also ends here, with the same code as a missing "setup".
    xml.FindElementOrThrow("setup", kErrModStoreNoSetup, path.c_str());
    info.m_version.Parse(xml.GetChildText("version"));
    info.m_strHwString = xml.GetChildText("hw_string");
    // The version is already stored by now, so this throw leaves the record partly filled.
    if (info.m_strHwString.empty()) ThrowExceptionExt(kErrModStoreNoHwString, path);
}

void InstallModStoreVersionReader() { SetModStoreVersionReader(ReadModStoreVersionFromTransferFile); }
