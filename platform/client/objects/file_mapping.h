// Named and unnamed shared memory of the root ("file mappings" backed by the paging file): created
// zero-filled with a given size, opened by name from any process that may, mapped as views. A
// mapping lives while any process holds a handle or a view; file-backed mappings are not offered.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/security.h"
#include "platform/base/win_types.h"
#include "platform/client/objects/access_rights.h"

// `file` must be INVALID_HANDLE_VALUE (memory backed by the paging file).
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// `bytesToMap` 0 maps from the offset to the end; the offset must be a multiple of 65536.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytesToMap);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
