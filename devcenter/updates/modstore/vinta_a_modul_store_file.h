// CVintaAModulStoreFile: the transfer-file container of a module store, which also knows what kind
// of store it holds (single, multiple, unknown) and finds the single store for a reader's hardware
// inside a multiple store. Reading version.xml into records is CModStoreVersionXml's.
#pragma once

#include <string>

#include "devcenter/updates/transfer/transfer_file_container.h"

class CVintaAModulStoreFile : public CTransferFileContainer {
public:
    static constexpr int kSingleStore = 0;    // "version.xml" and no "content.xml"
    static constexpr int kMultipleStore = 1;  // "content.xml"
    static constexpr int kUnknownStore = 2;   // neither, or not opened

    using CTransferFileContainer::Open;

    // Opens the file without throw mode and returns its kind. A file that cannot be opened raises
    // CExceptionExt 10303 with the path and the system error code.
    int Open(const std::string& path);
    int GetKind() const { return m_nKind; }

    // For a multiple store: opens the single store for the hardware string in the target container,
    // from a separate file beside this one when it exists, else extracted from this file into the
    // user's temporary folder. The target's file name is the store path from then on. Raises
    // CExceptionExt: 10327 not a multiple store, 10328 no content.xml, 10305 no root, 10330 no
    // store for the hardware, 10331 the entry not extracted, 10303 the chosen file not opened.
    void OpenStoreForHardware(const std::string& hardwareString, CTransferFileContainer& target);

private:
    int m_nKind = kUnknownStore;
};
