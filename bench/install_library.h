// The benchmarks live apart from the built libraries: a library is put where an installation puts
// it, the suite's install folder in the root, from which the loader takes it by name.
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/base/library.h"
#include "platform/base/root.h"

namespace bench {

// Copies `file` of `folder` into the root's install folder (the loader takes no library of the root
// through a link); false when it cannot.
inline bool InstallLibrary(const std::filesystem::path& folder, const char* file) {
    auto install = platform::MapWindowsPath(platform::kInstallFolder);
    if (!install) return false;
    std::error_code ec;
    std::filesystem::create_directories(*install, ec);
    std::filesystem::copy_file(folder / file, *install / file, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

}  // namespace bench
