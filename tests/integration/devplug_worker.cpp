// The second process of the virtual device tests and the demo: "[--as-uid <n>] plug|unplug <port>",
// "probe <port> [wait seconds]", and the installer's "update <inf> <id>", "remove <id> <serial>",
// "oem <inf>" and "cert <file> <store> <disposition>" through the PnP library loaded by name, the
// callback's lines on standard output, each with its level ("[1] ..."); exit code 1 when the call
// succeeded, 0 when it failed, 90 when the user could not be taken, 91 without the library. "bus"
// asks the host to look at its root devices again and waits (bounded) for the bus enumerator: 1
// when it is there.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/library.h"
#include "testing/as_uid.h"
#include "platform/client/devices/kernel_control.h"

namespace {

bool g_lineStart = true;

void Print(int level, const char* text) {
    if (g_lineStart) std::printf("[%d] ", level);
    std::printf("%s", text);
    g_lineStart = std::string(text) == "\n";
}

int WaitForBus() {
    platform::client::EnumerateRootDevices();
    for (int i = 0; i < 1000; ++i) {
        std::vector<std::string> paths;
        if (platform::client::ListDeviceInterfaces("{D45F7840-6A0C-11D2-B841-00C04FAD5171}", paths) == 0 &&
            !paths.empty())
            return 1;
        ::usleep(10000);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    if (args.size() == 1 && args[0] == "bus") return WaitForBus();
    if (args.size() < 2) return 2;
    platform::Library library("devplug.dll");
    using Plug = int (*)(int, void (*)(int, const char*));
    using Probe = int (*)(int, int, void (*)(int, const char*));
    int port = std::atoi(args[1].c_str());
    int result = 0;
    using Callback = void (*)(int, const char*);
    if (args[0] == "update" && args.size() == 3) {
        auto call = library.Symbol<int (*)(const char*, const char*, Callback)>("UpdateDriver");
        if (call == nullptr) return 91;
        result = call(args[1].c_str(), args[2].c_str(), Print);
    } else if (args[0] == "remove" && args.size() == 3) {
        auto call = library.Symbol<int (*)(const char*, int, Callback)>("RemoveDevice");
        if (call == nullptr) return 91;
        result = call(args[1].c_str(), std::atoi(args[2].c_str()), Print);
    } else if (args[0] == "oem") {
        auto call = library.Symbol<int (*)(const char*)>("SetupOEMInf");
        if (call == nullptr) return 91;
        result = call(args[1].c_str());
    } else if (args[0] == "cert" && args.size() == 4) {
        auto call = library.Symbol<int (*)(const char*, const char*, unsigned, Callback)>("RegisterCert");
        if (call == nullptr) return 91;
        result = call(args[1].c_str(), args[2].c_str(), static_cast<unsigned>(std::atoi(args[3].c_str())), Print);
    } else if (args[0] == "probe") {
        auto probe = library.Symbol<Probe>("IsDevicePlugged");
        if (probe == nullptr) return 91;
        result = probe(port, args.size() > 2 ? std::atoi(args[2].c_str()) : -1, Print);
    } else {
        auto call = library.Symbol<Plug>(args[0] == "plug" ? "PlugDevice" : "UnPlugDevice");
        if (call == nullptr) return 91;
        result = call(port, Print);
    }
    std::fflush(stdout);
    return result;
}
