/*
 * Fills a test root's language folder from the source tree, stopping at the first file that fails.
 */
#include "testing/language_files.h"

namespace testing_support {
namespace fs = std::filesystem;

fs::path SystemFolder(const fs::path& root) { return root / "c" / "Windows" / "System32"; }

bool CopyLanguageFiles(const fs::path& folder, std::initializer_list<const char*> names) {
    std::error_code error;
    fs::create_directories(folder, error);
    // A folder that could not be made shows up as a failed copy.
    for (const char* name : names)
        if (!fs::copy_file(fs::path(KAVIRA_LANG_FOLDER) / name, folder / name, fs::copy_options::overwrite_existing,
                           error))
            return false;
    return true;
}

}  // namespace testing_support
