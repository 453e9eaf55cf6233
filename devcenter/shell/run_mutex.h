// The device manager's run mutexes ("Kavira Control Center Running" for a normal start, "Kavira
// Control Center CH" for calling home): one of each per user. Any local user may make an object of
// any name, so a name alone proves nothing: the name carries the user id, and an object found under
// it that another user made is neither taken for a running device manager nor waited for. Such an
// object keeps nobody's device manager from starting; the run then goes on without the guard.
#pragma once

#include <string>

#include "platform/base/handle.h"

inline constexpr const char* kRunMutexNormal = "Kavira Control Center Running";
inline constexpr const char* kRunMutexCallingHome = "Kavira Control Center CH";

// The name of this user's mutex of that kind.
std::string RunMutexName(const char* kind);

// Takes this user's run mutex of that kind. `alreadyRunning` is set when this user's own run holds
// it (the handle is null then). A null handle without `alreadyRunning`: another user's object stands
// under the name (or the mutex could not be made) and the run goes on unguarded.
HANDLE TakeRunMutex(const char* kind, bool& alreadyRunning);

// A handle of this user's run mutex of that kind to wait on (not owned), or null when the object
// under the name is another user's (`foreign` set): it tells nothing about this user's run.
HANDLE OpenRunMutexToWait(const char* kind, bool& foreign);
