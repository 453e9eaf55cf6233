// The device manager on a test clock: the device manager's own application object and command line,
// with a clock whose sleeps and timed waits take no time in the run that updates, so that a firmware
// update's fixed wait for the reader's restart (26 to 45 s) passes at once. The run that only asks the
// PC/SC service to start it ("/NOADMIN") keeps the real clock: its request lasts as long as the
// update. Signed like the device manager, so that the service's FIRMWARE_UPDATE starts it when it is
// installed as the device manager. A leading "--as-uid <n>" runs it as that user (the console user
// of the tests). Tests only.
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "devcenter/shell/kavira_status_monitor_app.h"
#include "testing/as_uid.h"
#include "testing/fake_clock.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    std::vector<char*> line{argv[0]};
    for (std::string& arg : args) line.push_back(arg.data());
    line.push_back(nullptr);
    const int count = static_cast<int>(line.size()) - 1;
    bool asks = false;
    for (const std::string& arg : args) asks = asks || ::strcasecmp(arg.c_str(), "/NOADMIN") == 0;
    std::unique_ptr<testing_support::FakeClock> clock;
    if (!asks) clock = std::make_unique<testing_support::FakeClock>();
    CKaviraStatusMonitorApp app;
    app.SetArguments(count, line.data());
    return app.Run(count, line.data());
}
