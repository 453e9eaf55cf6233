// Opening a program that is to run with the caller's rights: once, by a path whose every folder and
// the file itself only root or the root folder's owner may change, so that what is checked and then
// started from the descriptor is one file nobody else could have put there or swapped.
#pragma once

#include <string>

#include "platform/base/unique_fd.h"

namespace platform {

struct TrustedProgram {
    UniqueFd fd;        // read-only, close-on-exec; start it with SpawnOptions::programFd
    std::string path;   // the Linux path it was opened by (its signature lies beside it)
};

// `program`: a Linux path or a Windows path inside the root ("x.exe" also finds "x"). An invalid
// descriptor and the reason when the program is missing, is no regular file, or it or a folder on
// its way may be changed by another user (a folder with the sticky bit counts as safe when it
// belongs to a trusted owner: others cannot replace what is in it), or when a link on its way is
// another user's (a link is followed only when it belongs to root, the caller or the root's owner,
// in a folder nobody else may change; one at the program's name never).
TrustedProgram OpenTrustedProgram(const std::string& program, std::string& why);

}  // namespace platform
