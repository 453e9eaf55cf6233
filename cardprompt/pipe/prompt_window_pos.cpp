// The PIN prompt's saved position: read from the user's key, then the machine's; written to the
// user's key only, since a user may not write the machine's and it would be shared by all.
#include "cardprompt/pipe/prompt_window_pos.h"

#include <string>

#include "common/system/registry_values.h"

namespace {

constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";

std::string ValueName(int readerId) { return "DisplayPinPos" + std::to_string(readerId); }

}  // namespace

DWORD LoadPromptWindowPos(int readerId) {
    using registry_values::Root;
    DWORD value = 0xFFFFFFFF;
    if (registry_values::ReadDword(Root::User, kProductKey, ValueName(readerId), value)) return value;
    return registry_values::GetDword(Root::Machine, kProductKey, ValueName(readerId), 0xFFFFFFFF);
}

BOOL SavePromptWindowPos(int readerId, int left, int top) {
    const DWORD value = (static_cast<DWORD>(left) << 16) | (static_cast<DWORD>(top) & 0xFFFF);
    return registry_values::WriteDword(registry_values::Root::User, kProductKey, ValueName(readerId), value);
}
