// Where the system host of a root lives (socket, locks, log) and how it is started and stopped.
// A root has at most one host: the first client starts it, under a lock so that two clients starting
// at once get the same host. Not the connection itself (syshost_connection.h).
#pragma once

#include <filesystem>

#include "platform/base/unique_fd.h"

namespace syshost {

std::filesystem::path SocketPath(const std::filesystem::path& root);
// Held (flock) by the running host for its whole life.
std::filesystem::path LockPath(const std::filesystem::path& root);
// Held by a client while it starts a host.
std::filesystem::path StartLockPath(const std::filesystem::path& root);
std::filesystem::path LogPath(const std::filesystem::path& root);

// The host program: $KAVIRA_SYSHOST when set; else "syshost" in the folder of the running program,
// then in ../bin beside it (benchmarks), then in the build's program folder. Empty when none exists.
std::filesystem::path FindSyshostProgram();

// A connected main-role-less socket to the root's host, starting the host when none runs.
// Sets errno and returns an invalid descriptor when the host cannot be started or reached.
platform::UniqueFd ConnectOrStart(const std::filesystem::path& root);

// Asks the root's host to end and waits (up to `timeoutMs`) until its process is gone. True when no
// host runs any more (also when none ran).
bool StopHost(const std::filesystem::path& root, int timeoutMs = 10000);

// True while a host holds the root's lock.
bool HostRunning(const std::filesystem::path& root);

}  // namespace syshost
