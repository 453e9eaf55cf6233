// The description pages of a module store: HTML entries whose placeholders ("<LANGID>", "<GRP_ID>",
// "<MOD_VERSION_STR>", ...) are filled from the store, a group or a module before a page is shown.
// Filling only; writing and showing the page is the module manager's.
#pragma once

#include <string>
#include <string_view>

#include "devcenter/updates/modstore/vinta_a_module_records.h"

// Replaces every known placeholder in one pass over the page: the store's language id and the
// temporary folder (ending with a backslash) always, the group's or the module's values when one
// is given. Replaced texts are not searched again; unknown "<...>" text stays as it is.
std::string FillDescriptionPage(std::string_view page, const std::string& langId, const std::string& tempDir,
                                const CVintaAModuleGroup* group, const CVintaAModule* module);
