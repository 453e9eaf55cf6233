// The info keeper: creates the signature API's shared block of one reader (and the user's
// application-protection code) with an access list for the running user alone and holds them open
// until the reader, once known to the smart-card manager, is gone, or the root's system host ends,
// then returns 0; else the result is the exit code of a failed start. Not the block's user: it leaves
// the contents alone.
#pragma once

#include <string>
#include <vector>

// Exit codes of a failed start.
enum InfoKeeperExit : int {
    kExitNoDescriptorMemory = 1,
    kExitDescriptorInit = 2,
    kExitDacl = 3,
    kExitCreateMemory = 5,
    kExitMapMemory = 6,
    // A block (or the code) of that name made by another user: it is neither kept nor used.
    kExitForeignMemory = 8,
    kExitUsage = 99,
};

// `arguments` without the program name: the reader name and optionally "-d". With `hold`, the block is held
// only while `hold` runs, then let go, and the result is 0 (for the fuzz target, which runs the keeper
// many times in one process).
int RunInfoKeeper(const std::vector<std::string>& arguments, void (*hold)() = nullptr);
