// A run of kavira-setup that sets a root up from the installation.
#pragma once

#include <filesystem>

#include "platform/setup/tools/setup_common.h"

namespace kavira_setup {

// Sets the root up: its folders, files, record, registry and service, then the units in `unitFolder`
// (none when empty; started with `startUnits`). Its exit code.
int Install(const std::filesystem::path& root, const Layout& layout, const std::filesystem::path& unitFolder,
            bool startUnits);

}  // namespace kavira_setup
