// Stand-in for the device manager console as the PC/SC service runs it: "devcon restart
// USB\ROOT_HUB*" makes every device on the USB stack's root hub leave and come back. Privileged
// callers only (the host refuses the others). Exit code 0 on success, 2 on failure; no other command.
#include <cstdio>
#include <string>

#include "platform/base/error.h"
#include "platform/base/text_case.h"
#include "platform/client/devices/kernel_control.h"

int main(int argc, char** argv) {
    if (argc != 3 || !platform::EqualNoCase(argv[1], "restart") || !platform::EqualNoCase(argv[2], "USB\\ROOT_HUB*")) {
        std::fprintf(stderr, "usage: devcon restart USB\\ROOT_HUB*\n");
        return 2;
    }
    std::uint32_t restarted = 0;
    DWORD error = platform::client::RestartUsbHubs(&restarted);
    if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "devcon failed: error %lu\n", static_cast<unsigned long>(error));
        return 2;
    }
    std::printf("%u device(s) restarted.\n", static_cast<unsigned>(restarted));
    return 0;
}
