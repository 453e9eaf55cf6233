// Makes every missing folder of a Windows path, level by level, as extracting a transfer file's
// entries into subfolders needs. Not a general file-system helper: it only ever creates folders.
#pragma once

#include <string>

// Creates the folders from the longest existing leading part of the path on. Throws
// CExceptionExt 10104 (the folder's path as text) when a folder cannot be made, and when no leading
// part exists at all (an empty path, a relative path whose first folder is missing).
void CreateDirectoryChain(const std::string& path);
