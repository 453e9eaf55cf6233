// What the client and server halves of local COM in this process share: whether the calling
// thread has initialised COM, and the end of the process's last apartment.
#pragma once

namespace platform::com {

bool ThreadInitialized();
void ShutDownServer();

// A new object for a client: true while this process takes new clients (a creation under way is
// counted until EndCreation); false once its classes are suspended or its COM is ending, told only
// after the host no longer hands clients to it (or a bound passed), so that the client's next
// activation reaches another server.
bool BeginCreation();
void EndCreation();

}  // namespace platform::com
