// What the client and server halves of local COM in this process share: whether the calling
// thread has initialised COM, and the end of the process's last apartment.
#pragma once

namespace platform::com {

bool ThreadInitialized();
void ShutDownServer();

}  // namespace platform::com
