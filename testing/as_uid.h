// For the helper programs of multi-user tests: a leading "--as-uid <n>" makes the process that
// user (and group) before anything else runs, and is taken off the arguments.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

// False when the user could not be taken (the helpers exit with 90 then).
inline bool TakeUserFromArguments(std::vector<std::string>& args) {
    if (args.size() < 2 || args[0] != "--as-uid") return true;
    const auto uid = static_cast<uid_t>(std::atoi(args[1].c_str()));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) return false;
    args.erase(args.begin(), args.begin() + 2);
    return true;
}

}  // namespace testing_support
