// The module-store info block: 258 bytes with a store record (version and struct id, time 0) and a
// CRC-16 over its middle, written by the /MS mode for the reader's production. Building and
// writing the block only; the command line that asks for it is start-up's.
#pragma once

#include <string>

#include "common/data/mem_block.h"
#include "common/data/su_version.h"

inline constexpr DWORD kModuleStoreInfoBlockSize = 258;

CMemBlock BuildModuleStoreInfoBlock(const CSuVersion& version, DWORD structId);

// Writes the block as the whole content of the file (created when missing); TRUE when written.
BOOL CreateModuleStoreInfoFile(const CSuVersion& version, DWORD structId, const std::string& path);
