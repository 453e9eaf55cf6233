/*
 * Builds the names of the shared blocks from a prefix, a base name and "#" plus the user id.
 */
#include "sigtools/infokeeper/zka_info_block_name.h"

std::string ZkaInfoNamespacePrefix(DWORD osMajorVersion, bool remoteSession) {
    // A remote session outranks the version: version 5 gives "Local\" there.
    if (remoteSession || osMajorVersion > 5) return "Local\\";
    if (osMajorVersion > 4) return "Global\\";
    return {};
}

std::string ZkaInfoBlockName(const std::string& prefix, const std::string& readerName, std::uint32_t userId) {
    return prefix + kZkaInfoBlockBaseName + readerName + "#" + std::to_string(userId);
}

std::string ZkaCodeBlockName(const std::string& prefix, std::uint32_t userId) {
    return prefix + kZkaCodeBlockBaseName + "#" + std::to_string(userId);
}
