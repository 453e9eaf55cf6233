// The facade's internal hooks through which a test takes the place of the user (see
// ui_test_driver.h). Not for the system's code.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/ui_types.h"

namespace platform::ui::detail {

// When set, message boxes go here instead of to the screen.
using MessageBoxHook =
    std::function<int(HWND owner, const std::string& text, const std::string& caption, UINT type)>;
MessageBoxHook& GetMessageBoxHook();

}  // namespace platform::ui::detail
