// The facade's internal hooks of menus and the common file and folder dialogs, through which a test
// takes the place of the user (see ui_test_driver.h). Not for the system's code.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/ui_types.h"

class CMenu;

namespace platform::ui::detail {

// When set, a popup menu is not shown: the hook gives the id the user chose (0: none).
using PopupMenuHook = std::function<UINT(const CMenu& menu)>;
PopupMenuHook& GetPopupMenuHook();

// When set, a file or folder dialog is not shown: the hook gets its title and gives the Windows path
// the user chose, or none for Cancel.
using FileDialogHook = std::function<std::optional<std::string>(const std::string& title, bool folder)>;
FileDialogHook& GetFileDialogHook();

}  // namespace platform::ui::detail
