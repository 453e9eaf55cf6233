// Whether a named object the service found already made was made by another, unprivileged user:
// such an object neither stands for the service nor is used by it. Not an access check: who may
// open an object is the object manager's business.
#pragma once

#include <cstdint>

#include "platform/base/handle.h"

// True when the object behind `object` was made by a user other than this process's who is not
// privileged; `creator` tells who. An object whose maker cannot be learned counts as foreign.
bool MadeByAnotherUser(HANDLE object, std::uint32_t& creator);
