// The simulator's control requests, as they travel between a client (the tests' API, kvsim) and the
// simulator inside the system host: one text line per request, one text reply that starts with
// "OK" or "ERR". The socket lies in the root folder.
#pragma once

#include <cstddef>

namespace sim::control {

inline constexpr const char* kSocketName = "kvsim.sock";
inline constexpr std::size_t kMaxMessage = 65536;
inline constexpr int kClientTimeoutMs = 10000;
// The host plug-in that holds the simulated readers ("kvsimusb.dll" -> libkvsimusb.so).
inline constexpr const char* kPluginName = "kvsimusb.dll";

}  // namespace sim::control
