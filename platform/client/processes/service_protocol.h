// The service control requests between processes and the system host's service control manager
// (the 0x200 range of the host's request kinds), and the fields of a service status on the wire.
// Configuration is not here: it lives in the registry, which both sides read.
#pragma once

#include <cstdint>

#include "platform/client/host/syshost_protocol.h"

namespace syshost {

// name, argument count, arguments -> (nothing)
inline constexpr Request ServiceStart = static_cast<Request>(0x200);
// name, control -> status
inline constexpr Request ServiceControl = static_cast<Request>(0x201);
// name -> status
inline constexpr Request ServiceQueryStatus = static_cast<Request>(0x202);
// From the service's own process. name -> argument count, arguments (the first is the name)
inline constexpr Request ServiceAttach = static_cast<Request>(0x203);
// name, status -> (nothing)
inline constexpr Request ServiceSetStatus = static_cast<Request>(0x204);
// name -> control and event type (power events; else 0), or kServiceEnded once the service
// reported SERVICE_STOPPED
inline constexpr Request ServiceWaitControl = static_cast<Request>(0x205);
// name, control -> (nothing): the service's handler has returned
inline constexpr Request ServiceControlDone = static_cast<Request>(0x206);

inline constexpr std::uint32_t kServiceEnded = 0xFFFFFFFFu;
// The environment variable that tells a spawned service process its service's name.
inline constexpr const char* kServiceNameVariable = "KAVIRA_SERVICE_NAME";

// How long the manager waits for a spawned service to reach its dispatcher, for a service's
// handler to take a control, and for the dependencies of a starting service.
inline constexpr std::int64_t kServiceConnectTimeoutMs = 30000;
inline constexpr std::int64_t kServiceControlTimeoutMs = 30000;

}  // namespace syshost
