// The children kavira-setup starts: the programs it runs (bounded), and the child that becomes the
// owner of another user's root to do the run's work there, whose output is shown with a bound.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/setup/tools/setup_files.h"

namespace kavira_setup {

// The root's owner when root works on another user's root: the set-up does its work inside that root as
// him (his uid and group, no other groups, a clean environment), the way his own set-up would.
struct RunAs {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

// Root's set-up or --remove of another user's root writes, copies, removes and runs nothing there as
// root: he may rename, replace or link any name in it at any moment, and what the set-up leaves there
// must be his to change and to take away.
RunAs RootsOwner(const Folder& root);

// Runs a program with its arguments (no shell), bounded; its exit code, -1 when it did not run or end.
// The program gets the standard descriptors and no other; with `folderFd`, the program is the file
// command[0] names in that folder, never through a link (command[0] is then only its name as shown).
int Run(const std::vector<std::string>& command, int folderFd = -1, const std::string& name = {});

// Does `work` (which returns an exit code) inside the root as its owner: here when the caller is the
// owner (or the root is root's), else in a child process that became the owner before it touches
// anything, bounded. The child has no terminal of the caller's (a session of its own, its input from
// /dev/null, its output through pipes this process shows with a bound) and no descriptor of the
// caller's but the root folder's: he may replace any program of his root it runs. 1 when that child
// could not become him or did not end.
int InRoot(const RunAs& owner, const Folder& root, const std::function<int()>& work);

}  // namespace kavira_setup
