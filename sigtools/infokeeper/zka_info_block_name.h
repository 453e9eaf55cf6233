// The name and size of the signature API's per-reader shared block: the namespace prefix chosen by
// session and Windows version, then "VRNX_ZKA_INFO__" and the PC/SC reader name. The keeper and the
// signature API both build the name here; the block's layout is the signature API's business.
#pragma once

#include <string>

#include "platform/base/win_types.h"

inline constexpr DWORD kZkaInfoBlockSize = 4176;
inline constexpr const char* kZkaInfoBlockBaseName = "VRNX_ZKA_INFO__";

// "Local\" in a remote-desktop session or from major version 6 on, "Global\" on 5, else none.
std::string ZkaInfoNamespacePrefix(DWORD osMajorVersion, bool remoteSession);

std::string ZkaInfoBlockName(const std::string& prefix, const std::string& readerName);
