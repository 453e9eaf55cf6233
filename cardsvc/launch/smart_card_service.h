// The host's smart-card resource manager seen from the PC/SC service: on Windows versions before 8
// the service starts it when it is not running and waits until it reports started; later versions
// (and versions not recognised) start it on demand by themselves.
#pragma once

#include <functional>
#include <string>

// True where the system starts the resource manager itself (version 8 and later, or unknown).
bool SystemStartsSmartCardService();

// Starts "scardsvr" (with the services that depend on it) unless it runs, then waits up to 50 x 200 ms
// for its started event. Every step is logged through `log`.
void EnsureSmartCardService(const std::function<void(const std::string&)>& log);
