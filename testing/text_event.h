// A named event of the common runtime whose name is any text a test gives, where the runtime's own
// events each carry a fixed name. Header only: the tests that use it link the common runtime.
#pragma once

#include <string>

#include "common/system/named_event.h"

namespace testing_support {

class TextEvent : public CNamedEvent {
public:
    explicit TextEvent(const std::string& name, BOOL modify = FALSE) : CNamedEvent(modify) {
        SetNameText(name);
    }
    std::string GetName() const override { return GetNameText(); }
};

}  // namespace testing_support
