// Test helper: the process runs as another uid (for the platform's checks) while the object lives,
// to play an unprivileged user or a second user with an HKEY_CURRENT_USER of their own.
#pragma once

#include <cstdint>

#include "platform/base/user_identity.h"

namespace testing_support {

class SimulatedUser {
public:
    explicit SimulatedUser(std::uint32_t uid) { platform::SetSimulatedUserId(uid); }
    ~SimulatedUser() { platform::SetSimulatedUserId(std::nullopt); }
    SimulatedUser(const SimulatedUser&) = delete;
    SimulatedUser& operator=(const SimulatedUser&) = delete;
};

// A uid no test machine gives to the user running the tests.
inline constexpr std::uint32_t kUnprivilegedUid = 0x7FFFFF01u;

}  // namespace testing_support
