// devcenter: the device manager. One job per process, chosen by the command line.
#include "devcenter/shell/kavira_status_monitor_app.h"

int main(int argc, char** argv) {
    CKaviraStatusMonitorApp app;
    app.SetArguments(argc, argv);
    return app.Run(argc, argv);
}
