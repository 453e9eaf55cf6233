// The services registered on this machine, as Windows keeps them in the registry under
// HKLM "SYSTEM\CurrentControlSet\Services\<name>": Type, Start, ErrorControl, ImagePath,
// DisplayName, ObjectName, DependOnService, DependOnGroup, Group and Tag. Reading and writing the
// configuration only; running services are the system host's business.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform {

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

struct ServiceConfig {
    std::string name;  // the key name, as stored
    DWORD type = 0x10;
    DWORD startType = 3;
    DWORD errorControl = 1;
    std::string imagePath;
    std::string loadOrderGroup;
    DWORD tag = 0;
    std::vector<std::string> dependencies;  // services, and groups with a leading '+'
    std::string account;
    std::string displayName;
    std::string description;  // none when empty
};

// The service the system host's COM component runs as: services that use COM depend on it. It is
// always known, registered in the registry or not, and has no image of its own.
inline constexpr const char* kRpcServiceName = "RpcSs";
// The host's smart-card resource manager, as the services that look for it know it: always running
// while the host runs.
inline constexpr const char* kScardServiceName = "SCardSvr";

// The service's configuration by key name (case-insensitive); nothing when it is not registered
// (but for the host's own RpcSs). A key without ImagePath is no service of ours (drivers and other
// keys live there too).
std::optional<ServiceConfig> ReadServiceConfig(const std::string& name);
// Writes every field; the Win32 error of the registry, or 0.
DWORD WriteServiceConfig(const ServiceConfig& config);
DWORD DeleteServiceConfig(const std::string& name);
// The key names of all registered services.
std::vector<std::string> ListServices();
// The key name of the service with that display name (case-insensitive).
std::optional<std::string> FindServiceByDisplayName(const std::string& displayName);
// The services that depend on `name`, directly or through others, in the order in which they
// must be stopped (every service before the ones it depends on).
std::vector<std::string> DependentServices(const std::string& name);

// The program and arguments of an image path: a quoted program, or an unquoted one that ends at
// the first blank after ".exe" (never at an earlier blank, so "C:\Program Files\x.exe" is not
// taken for "C:\Program"), then arguments as Windows splits a command line.
std::vector<std::string> SplitImagePath(const std::string& imagePath);

}  // namespace platform
