// Preloaded into pcscd by the bridge's exit test: its destructor runs after those of the libraries
// pcscd loaded (the bridge's among them) and holds the exit there half a second, so that pcscd's
// threads that still run meet whatever those destructors left behind.
#include <time.h>

namespace {

__attribute__((destructor)) void HoldTheExit() {
    timespec half{0, 500'000'000};
    while (::nanosleep(&half, &half) != 0) {
    }
}

}  // namespace
