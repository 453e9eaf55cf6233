// The prompt's check of its own user against the console user.
#include "cardprompt/app/prompt_identity.h"

#include "platform/base/console_user.h"
#include "platform/base/user_identity.h"

// Root is turned away before the console user is looked up, so even a console uid of 0 would not
// let it in.
bool MayShowPinPrompt(std::string& why) {
    const std::uint32_t self = platform::CurrentUserId();
    if (self == 0) {
        why = "running as root";
        return false;
    }
    const auto console = platform::ConsoleUserId();
    if (!console) {
        why = "no console user";
        return false;
    }
    if (*console != self) {
        why = "not the console user (uid " + std::to_string(self) + ", console " + std::to_string(*console) + ")";
        return false;
    }
    // Callers may reuse one string, so a reason from an earlier refusal must not survive.
    why.clear();
    return true;
}
