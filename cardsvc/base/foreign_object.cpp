// The maker of a named object, asked of the object manager and judged against this process's user.
#include "cardsvc/base/foreign_object.h"

#include "platform/client/objects/synch.h"

bool MadeByAnotherUser(HANDLE object, std::uint32_t& creator) {
    return platform::MadeByAnotherUser(object, creator, true);
}
