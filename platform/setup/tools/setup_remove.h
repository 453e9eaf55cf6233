// kavira-setup --remove: takes away what the set-up made in a root.
#pragma once

#include <filesystem>

namespace kavira_setup {

// Stops what runs in the root, then takes away what its record names inside it and the set-up's units in
// `unitFolder` (stopped first with `stopUnits`). Its exit code.
int Remove(const std::filesystem::path& root, const std::filesystem::path& unitFolder, bool stopUnits);

}  // namespace kavira_setup
