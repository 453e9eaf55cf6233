// The facade's internal hooks of menus and the common file and folder dialogs, through which a test
// takes the place of the user (see ui_test_driver.h). Not for the system's code.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/ui_types.h"

class CMenu;

namespace platform::ui::detail {

// When set, a popup menu is not shown: the hook gets the menu and the screen point it was to open
// at, and gives the id the user chose (0: none).
using PopupMenuHook = std::function<UINT(const CMenu& menu, int x, int y)>;
PopupMenuHook& GetPopupMenuHook();

// When set, a file or folder dialog is not shown: the hook gets its title and gives the Windows path
// the user chose, or none for Cancel.
using FileDialogHook = std::function<std::optional<std::string>(const std::string& title, bool folder)>;
FileDialogHook& GetFileDialogHook();

// A running folder browser as a test drives it: the user's selection of a folder (false when it is
// no folder of the root), the state of OK and of the status line, and the two ways out.
class FolderBrowserSession {
public:
    virtual ~FolderBrowserSession() = default;
    virtual bool Select(const std::string& windowsFolder) = 0;
    virtual bool OkEnabled() const = 0;
    // The status line's text; empty when the browser shows none.
    virtual std::string StatusText() const = 0;
    virtual std::string Caption() const = 0;
    // False when OK is disabled.
    virtual bool ClickOk() = 0;
    virtual void Cancel() = 0;
    virtual bool SaveScreenshot(const std::string& path) const = 0;
};

// When set, a folder browser asks it for the test's script for it; with one, the browser runs
// without a modal loop and the script drives it (a browser the script leaves open is cancelled).
using FolderBrowserScript = std::function<void(FolderBrowserSession&)>;
using FolderBrowserHook = std::function<FolderBrowserScript()>;
FolderBrowserHook& GetFolderBrowserHook();

}  // namespace platform::ui::detail
