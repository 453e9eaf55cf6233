// Copying files and making folders by their Windows paths, as installers and setup tools do:
// CopyFileA and CreateDirectoryA with Win32 error numbers. Reading and writing file contents is
// the data classes' business (common/data/file_access.h); moving, deleting and listing are not here.
#pragma once

#include "platform/base/security.h"
#include "platform/base/win_types.h"

// Copies the file's bytes, replacing an existing target unless `failIfExists` (then ERROR_FILE_EXISTS).
// FALSE with ERROR_FILE_NOT_FOUND for a missing source, ERROR_PATH_NOT_FOUND when the target's folder
// is missing, ERROR_ACCESS_DENIED when a folder stands in the way or writing is refused.
BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists);

// Makes one folder; its parent must exist (ERROR_PATH_NOT_FOUND), and an existing file or folder
// of that name gives ERROR_ALREADY_EXISTS. The attributes are not used: the folder gets the
// root's default protection.
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
