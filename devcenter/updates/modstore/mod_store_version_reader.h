// The update side's reader of a module store's version: "setup/version" and "setup/hw_string" of the
// "version.xml" entry of a module-store transfer file. Installed into the common runtime's
// ReadModStoreVersionInfo, which owns the record, the local path and the throw flag.
#pragma once

#include <string>

#include "common/cardaccess/mod_store_version_info.h"

// Fills version and hardware string from the transfer file; raises CExceptionExt with the path as
// text: 10303 the file cannot be opened, 10304 no readable "version.xml", 10305 no "setup" element,
// 10335 an empty "hw_string".
void ReadModStoreVersionFromTransferFile(CModStoreVersionInfo& info, const std::string& path);

// Makes ReadModStoreVersionInfo read transfer files with the reader above. Called once at start-up
// by every program that links the update side.
void InstallModStoreVersionReader();
