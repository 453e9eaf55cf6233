// The device manager on a test clock: the device manager's own application object and command line,
// with a clock whose sleeps and timed waits take no time in the run that updates, so that a firmware
// update's fixed wait for the reader's restart (26 to 45 s) passes at once. The run that only asks the
// PC/SC service to start it ("/NOADMIN") keeps the real clock: its request lasts as long as the
// update. Signed like the device manager, so that the service's FIRMWARE_UPDATE starts it. Tests only.
#include <strings.h>

#include <memory>

#include "devcenter/shell/kavira_status_monitor_app.h"
#include "testing/fake_clock.h"

int main(int argc, char** argv) {
    bool asks = false;
    for (int i = 1; i < argc; ++i) asks = asks || ::strcasecmp(argv[i], "/NOADMIN") == 0;
    std::unique_ptr<testing_support::FakeClock> clock;
    if (!asks) clock = std::make_unique<testing_support::FakeClock>();
    CKaviraStatusMonitorApp app;
    app.SetArguments(argc, argv);
    return app.Run(argc, argv);
}
