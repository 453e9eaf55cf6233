// Test helper: asks once for an elevated start as the suite's programs do, on the root KAVIRA_ROOT
// taken as the machine's own, and says whether it started (the refusal's reason is on the standard
// error). Not a way to start anything elevated outside a test's root.
//
//   kvelevate <program> [<command line>]
#include <cstdio>
#include <string>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/processes/elevated_start.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kvelevate <program> [<command line>]\n");
        return 2;
    }
    platform::ElevationSetup setup;
    setup.machineRoot = platform::RootFolder().string();
    platform::SetElevationSetup(setup);
    if (platform::StartElevated(argv[1], argc == 3 ? argv[2] : "")) {
        std::puts("started");
        return 0;
    }
    std::printf("refused (error %s)\n", std::to_string(GetLastError()).c_str());
    return 1;
}
