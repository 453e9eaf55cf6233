// A service manager of the common runtime that keeps what it would print, for tests of its texts.
// Header only: the tests that use it link the common runtime; the testing library itself does not.
#pragma once

#include <string>
#include <utility>

#include "common/system/service_manager.h"

namespace testing_support {

class RecordingServiceManager : public CServiceManager {
public:
    BOOL Print(const char* format, CPrintValue v1, CPrintValue v2, CPrintValue v3, CPrintValue v4,
               CPrintValue v5) override {
        const CPrintValue values[] = {v1, v2, v3, v4, v5};
        text += FormatPrintValues(format, values, 5);
        return TRUE;
    }
    // The text so far, with the progress dots of a long wait folded into the "..." they follow.
    std::string Take() {
        std::string taken = std::exchange(text, {});
        for (size_t at = taken.find("...."); at != std::string::npos; at = taken.find("....", at))
            taken.erase(at, 1);
        return taken;
    }

    std::string text;
};

}  // namespace testing_support
