// The names and sizes of the signature API's per-user shared blocks: the info block of one reader
// (the namespace prefix chosen by session and Windows version, then "VRNX_ZKA_INFO__" and the PC/SC
// reader name) and the application-protection code the API hands the reader when it leaves a session.
// Users of one session share its namespace here, so each name ends with "#" and the user's id. The
// keeper and the signature API both build the names here; the info block's layout is the API's business.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

inline constexpr DWORD kZkaInfoBlockSize = 4176;
inline constexpr const char* kZkaInfoBlockBaseName = "VRNX_ZKA_INFO__";
inline constexpr DWORD kZkaCodeBlockSize = 20;
inline constexpr const char* kZkaCodeBlockBaseName = "VRNX_ZKA_CODE";

// "Local\" in a remote-desktop session or from major version 6 on, "Global\" on 5, else none.
std::string ZkaInfoNamespacePrefix(DWORD osMajorVersion, bool remoteSession);

std::string ZkaInfoBlockName(const std::string& prefix, const std::string& readerName, std::uint32_t userId);
std::string ZkaCodeBlockName(const std::string& prefix, std::uint32_t userId);
