// Who the calling process is, and whether the machine counts it as an administrator. The registry
// refuses machine-wide writes to the others. Not a login or token API: the user is the process's
// effective uid, and tests may stand in another uid to play an unprivileged caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The effective uid of this process, or the uid a test stood in.
std::uint32_t CurrentUserId();

// Stands `uid` in for the process's own uid for every thread; nothing restores the real one.
void SetSimulatedUserId(std::optional<std::uint32_t> uid);

// A privileged user may change the machine's settings (HKEY_LOCAL_MACHINE). uid 0 always is; the
// root's setting file <root>/privileged_uids names more (uids separated by blanks or lines, '#'
// starts a comment). The file is read on every call, so a change applies at once. It counts only
// as a regular file with a single link in a root folder others cannot rename files in, belonging to
// the root folder's owner (or root), written by nobody else, and none of the system host's own
// files; otherwise it is ignored, and `ignoredBecause` (when given) says why.
bool IsPrivilegedUser(std::uint32_t uid, std::string* ignoredBecause = nullptr);

}  // namespace platform
