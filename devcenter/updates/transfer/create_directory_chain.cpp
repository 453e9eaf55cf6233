/*
 * Walks back from the full path to its longest existing leading part, then forward again, making
 * one folder per backslash.
 */
#include "devcenter/updates/transfer/create_directory_chain.h"

#include <filesystem>
#include <system_error>

#include "common/data/exception_ext.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "platform/base/file_operations.h"
#include "platform/base/root.h"

namespace {

bool Exists(const std::string& windowsPath) {
    if (windowsPath.empty()) return false;
    auto mapped = platform::MapWindowsPath(windowsPath);
    std::error_code ec;
    // A path that cannot be mapped, or whose lookup sets an error code, counts as missing instead
    // of throwing.
    return mapped && std::filesystem::exists(*mapped, ec);
}

}  // namespace

void CreateDirectoryChain(const std::string& path) {
    std::string part = path;
    while (!part.empty() && !Exists(part)) {
        auto cut = part.rfind('\\');
        part = cut == std::string::npos ? std::string() : part.substr(0, cut);
    }
    if (part.empty()) ThrowExceptionExt(kErrTrfCreateDir, path);
    // With "C:\a\b\c" and only "C:\a" present, pos starts at 4, so the loop makes "C:\a\b" and
    // then the whole path.
    std::size_t pos = part.size();
    while (pos < path.size()) {
        auto next = path.find('\\', pos + 1);
        std::string folder = path.substr(0, next);
        pos = next == std::string::npos ? path.size() : next;
        // Doubled or trailing backslashes name no new level.
        if (folder.empty() || folder.back() == '\\' || Exists(folder)) continue;
        if (!CreateDirectoryA(folder.c_str(), nullptr)) ThrowExceptionExt(kErrTrfCreateDir, folder);
    }
}
