// The systemd units kavira-setup writes for a root (outside it, in the folder the caller names or the
// system's), starts where systemd runs, and takes away again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/setup/tools/setup_common.h"

namespace kavira_setup {

constexpr char kSystemUnitFolder[] = "/etc/systemd/system";

std::filesystem::path SystemctlProgram();
bool SystemdRuns();

// Writes the layout's units for the root into `unitFolder` (made as asked), never through a link; with
// `startUnits`, the units' host takes over from the one the run started and systemd (where it runs)
// enables and starts them. `madeUnits` gets the record's lines of the units it made. False when a step
// failed (said on the error output).
bool WriteUnits(const Folder& rootFolder, const Layout& layout, const std::filesystem::path& unitFolder,
                bool startUnits, std::vector<std::string>& madeUnits);

// Takes the units the record names away (stopped and disabled first with `stopUnits`, where systemd
// runs), with the links to them in the folder's "*.wants" folders (enabling made them, and where systemd
// does not run nothing else takes them away): only the set-up's own units, and only from `unitFolder`.
void RemoveUnits(const Record& record, const std::filesystem::path& unitFolder, bool stopUnits);
// The same for the units at `paths`.
void RemoveUnits(const std::vector<std::string>& paths, const std::filesystem::path& unitFolder, bool stopUnits);

}  // namespace kavira_setup
