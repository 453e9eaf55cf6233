// Scans the command line for the service program's switches.
#include "cardsvc/frame/service_switches.h"

#include <strings.h>

// Tests the text after every "-" or "/" against each switch name; an action switch returns at
// once, while "Debug" sets its flag and leaves the action at Run.
ServiceSwitches ScanServiceSwitches(const std::string& commandLine) {
    ServiceSwitches found;
    // In "/Service /Debug" the stop at 0 compares "Service /Debug", which fails; the stop at 9
    // compares "Debug".
    for (size_t at = commandLine.find_first_of("-/"); at != std::string::npos;
         at = commandLine.find_first_of("-/", at + 1)) {
        const char* rest = commandLine.c_str() + at + 1;
        if (strcasecmp(rest, "UnregServer") == 0) {
            found.action = ServiceAction::UnregServer;
            return found;
        }
        if (strcasecmp(rest, "RegServer") == 0) {
            found.action = ServiceAction::RegServer;
            return found;
        }
        if (strcasecmp(rest, "Service") == 0) {
            found.action = ServiceAction::Service;
            return found;
        }
        if (strcasecmp(rest, "Debug") == 0) found.debug = true;
    }
    return found;
}
