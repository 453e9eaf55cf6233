// The bridge's step of the demo, on the demo's root with a simulated vinta (with a processor card):
// the PC/SC service started, then standard Linux PC/SC tools run through kvpcscd (a private pcscd
// with the bridge): pcsc_scan -r, opensc-tool -a, scriptor with SELECT and READ BINARY, and a
// pyscard line; then the service stopped.
//   bridge_demo_helper <simulated reader>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base/root.h"
#include "platform/scard/winscard.h"
#include "simulator/control/sim_control.h"
#include "testing/child_process.h"
#include "testing/installed_card_service.h"

namespace {

constexpr const char* kDevice = "VARNOX Kavira pinpad/vinta USB 52";

// What runs beside the private pcscd; each tool's output below its command line.
const char* const kTools = R"(
set -u
run() { printf '$ %s\n' "$*"; "$@" 2>&1 | sed 's/^/    /'; }
run pcsc_scan -r
run opensc-tool -a
printf '$ scriptor -r "%s" (SELECT, READ BINARY)\n' "$1 00 00"
printf '00 A4 00 0C 02 2F 02\n00 B0 00 00 0A\n' | scriptor -r "$1 00 00" 2>&1 | grep '^[<>]' | sed 's/^/    /'
printf '$ python3 (pyscard): connect, SELECT, READ BINARY\n'
/usr/bin/python3 -c '
from smartcard.System import readers
c = readers()[0].createConnection(); c.connect()
for apdu in ([0, 0xA4, 0, 0x0C, 2, 0x2F, 2], [0, 0xB0, 0, 0, 10]):
    data, sw1, sw2 = c.transmit(apdu)
    print("    " + " ".join("%02X" % b for b in data + [sw1, sw2]))
' 2>&1
)";

bool CardReady(SCARDCONTEXT context) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnectA(context, kDevice, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS)
        return false;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return true;
}

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const auto root = platform::RootFolder();
    sim::control::SimControl sim(root);
    sim.InsertCard(static_cast<std::uint32_t>(std::atoi(argv[1])), "processor");
    testing_support::InstalledCardService service(root);
    if (!service.Start()) {
        std::printf("the service did not start: %s\n", service.Error().c_str());
        return 1;
    }
    SCARDCONTEXT context = 0;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    bool ready = false;
    for (int i = 0; i < 600 && !(ready = CardReady(context)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SCardReleaseContext(context);
    if (!ready) {
        std::printf("the reader did not come up through the service\n");
        return 1;
    }
    std::printf("the service serves \"%s\"; kvpcscd runs the tools beside a private pcscd:\n", kDevice);
    std::fflush(stdout);
    const std::string kvpcscd = (testing_support::ChildProcess::OwnFolder() / "kvpcscd").string();
    const std::string command = Quote(kvpcscd) + " -- sh -c " + Quote(kTools) + " tools " + Quote(kDevice);
    const int status = std::system(command.c_str());
    service.Stop();
    std::printf("service stopped\n");
    return status == 0 ? 0 : 1;
}
