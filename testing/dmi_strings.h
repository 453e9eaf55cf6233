// Writes the firmware's (DMI) vendor and product strings into a test root, where the machine facts
// read them for an emulated machine. Only the two strings they use; no other firmware data.
#pragma once

#include <filesystem>
#include <fstream>

namespace testing_support {

inline void WriteDmiStrings(const std::filesystem::path& root, const char* vendor, const char* product) {
    const std::filesystem::path folder = root / "sys" / "class" / "dmi" / "id";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "sys_vendor") << vendor << "\n";
    std::ofstream(folder / "product_name") << product << "\n";
}

}  // namespace testing_support
