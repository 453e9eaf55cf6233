#include "sigtools/infokeeper/zka_info_block_name.h"

std::string ZkaInfoNamespacePrefix(DWORD osMajorVersion, bool remoteSession) {
    if (remoteSession || osMajorVersion > 5) return "Local\\";
    if (osMajorVersion > 4) return "Global\\";
    return {};
}

std::string ZkaInfoBlockName(const std::string& prefix, const std::string& readerName) {
    return prefix + kZkaInfoBlockBaseName + readerName;
}
