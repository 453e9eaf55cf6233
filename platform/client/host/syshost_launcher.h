// Where the system host of a root lives (socket, locks, log) and how it is started and stopped.
// A root has at most one host, and it runs as the root folder's owner: the owner's (or root's) first
// client starts it, under a lock so that two clients starting at once get the same host; other users
// only ever reach a running one, and only one that runs as the owner. Not the connection itself
// (syshost_connection.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace syshost {

std::filesystem::path SocketPath(const std::filesystem::path& root);
// Held (flock) by the running host for its whole life.
std::filesystem::path LockPath(const std::filesystem::path& root);
// Held by a client while it starts a host.
std::filesystem::path StartLockPath(const std::filesystem::path& root);
// The host's log, in a folder of its own that only the root's owner may write.
std::filesystem::path LogPath(const std::filesystem::path& root);

// The host program: $KAVIRA_SYSHOST when set; else "syshost" in the folder of the running program,
// then in ../bin beside it (benchmarks), then in ../libexec/kavira (an installed program), then in the
// build's program folder (only for this library as the build made it, never a copy or an installed one).
// Empty when none exists.
std::filesystem::path FindSyshostProgram();

// A connected main-role-less socket to the root's host, starting the host when none runs and the
// caller is the root folder's owner or root. Sets errno and returns an invalid descriptor when the
// host cannot be started or reached: EHOSTDOWN when none runs and the caller may not start one,
// EPERM when the socket is served by another user than the owner. A program that a host of `root`
// started (StartingHost) never starts one: it connects to that host only, and ends when it is gone.
platform::UniqueFd ConnectOrStart(const std::filesystem::path& root);

// The programs a system host starts (its services, the COM servers it launches) and whatever they
// start in turn (the prompt, the keeper) carry "<host's pid>:<root>" in this variable: they belong to
// that host. Such a program never starts a host for that root; once its host no longer serves there
// it ends, whatever call it is in, so that nothing a stopped host left behind starts a new one (in a
// root being removed, say).
inline constexpr const char* kStartingHostVariable = "KAVIRA_STARTING_HOST";
// The process id of the host that started this process, when `root` is that host's root; 0 when no
// host did (or this process is that host).
pid_t StartingHost(const std::filesystem::path& root);
// Ends the process when a host of `root` started it (StartingHost) and that host no longer serves
// the root: it ended, is ending (its socket listens no more), or another process serves there.
void EndIfStartingHostGone(const std::filesystem::path& root);

// The owner of the root folder: the user its host runs as. False when the folder does not exist.
bool RootOwner(const std::filesystem::path& root, uid_t& owner);

// Opens (making it with `mode` when missing) a file of the host's in the root (`name`: one of the
// names of root_files.h) as a trusted file of the root: never through a link, refused when another
// user made it or may write it, or when others may rename files in the root. Invalid descriptor on
// failure (errno; EACCES and `why` saying why when refused).
platform::UniqueFd OpenHostFile(const std::filesystem::path& root, const char* name, int flags, mode_t mode,
                                std::string& why);

// Opens the host's log for appending, making its folder (0755) and the file (0644) when missing;
// refused like a host file, `why` naming the part refused.
platform::UniqueFd OpenHostLog(const std::filesystem::path& root, std::string& why);

// Moves the host's log and its older generations up by one (syshost.log becomes syshost.001.log),
// dropping the one at `generations`; the next OpenHostLog begins a new file.
void RotateHostLog(const std::filesystem::path& root, int generations);

// Writes `text` to the log `fd` as one line, after the time and the writing process.
void WriteLogLine(int fd, std::string_view text);

// Asks the root's host to end and waits (up to `timeoutMs`) until its process is gone. True when no
// host runs any more (also when none ran).
bool StopHost(const std::filesystem::path& root, int timeoutMs = 10000);

// True while a host holds the root's lock.
bool HostRunning(const std::filesystem::path& root);

// For a tool that could not reach the root's host, what its user needs to hear: which root it used
// (the one KAVIRA_ROOT names, or the machine-wide root when it is unset), that the root does not exist
// or that no host runs there and only the root's owner may start one, and how to name another root.
// Lines without a final newline; empty when the root exists and its host runs or this user may start it.
std::string UnreachableHostNote(const std::filesystem::path& root);

// For a tool (`tool`) whose request the root's host refused because only the root's owner or an
// administrator (root, a privileged user of the root) may make it: that only they may `what` ("plug
// simulated readers into") that root, and how to do it all the same: as one of them, or in a root of
// one's own. Lines without a final newline; empty when this user is one of them.
std::string AdministratorsOnlyNote(const std::filesystem::path& root, const std::string& what, const std::string& tool);

}  // namespace syshost
