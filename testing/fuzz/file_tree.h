// Every file and folder below a folder, for fuzz targets that check nothing was written where it
// must not be.
#pragma once

#include <filesystem>
#include <set>

namespace fuzz_input {

inline std::set<std::filesystem::path> FileTree(const std::filesystem::path& top) {
    std::set<std::filesystem::path> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        paths.insert(it->path());
    return paths;
}

}  // namespace fuzz_input
