// kvsc: the services of a root (KAVIRA_ROOT, else /var/lib/kavira) from the shell, as the system's own
// service control tool has them:
//
//   kvsc query [NAME]                    state of the service, or of every service of the root
//   kvsc qc NAME                         its configuration
//   kvsc start NAME [--wait SECONDS]     starts it and waits (30 s unless given) until it runs
//   kvsc stop NAME [--wait SECONDS]      stops it and waits until it has stopped
//   kvsc config NAME start= auto|demand|disabled
//   kvsc create NAME binPath= PROGRAM [start= auto|demand|disabled] [DisplayName= TEXT]
//   kvsc delete NAME
//   kvsc --help
//
// Like every client, it starts the root's system host when none runs (its owner only). Exit code 0 on
// success, 1 with the error's number and text otherwise, 2 for a wrong command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/processes/service_control.h"
#include "platform/client/processes/service_database.h"

namespace {

// Gives a fixed text for every value, unknown ones included, so callers can hand the result
// straight to a %s.
const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "UNKNOWN";
    }
}

// Names more start types than ParseStart accepts: boot and system starts can be shown by qc but
// not set from the command line.
const char* StartName(DWORD start) {
    switch (start) {
        case SERVICE_BOOT_START: return "BOOT_START";
        case SERVICE_SYSTEM_START: return "SYSTEM_START";
        case SERVICE_AUTO_START: return "AUTO_START";
        case SERVICE_DEMAND_START: return "DEMAND_START";
        case SERVICE_DISABLED: return "DISABLED";
        default: return "UNKNOWN";
    }
}

// Matches the whole word, case included. On an unknown word start keeps its old value, so the
// caller must look at the result before using it.
bool ParseStart(const std::string& word, DWORD& start) {
    static const std::map<std::string, DWORD> kStarts = {
        {"auto", SERVICE_AUTO_START}, {"demand", SERVICE_DEMAND_START}, {"disabled", SERVICE_DISABLED}};
    auto found = kStarts.find(word);
    if (found == kStarts.end()) return false;
    start = found->second;
    return true;
}

// The failure: first, when the root's host could not be reached, which root that was and why (the
// number alone tells a user nothing), then the call that failed with its error.
int Failed(const char* what) {
    // Read before anything else, because the calls that build and print the note may change the
    // thread's last error. Callers return this function's result directly, so the error is also
    // read before their Opened closes its handles.
    const DWORD error = GetLastError();
    // The note may have several lines, and each gets the program's prefix; an empty note prints
    // nothing.
    std::istringstream note(syshost::UnreachableHostNote(platform::RootFolder()));
    for (std::string line; std::getline(note, line);) std::fprintf(stderr, "kvsc: %s\n", line.c_str());
    std::fprintf(stderr, "kvsc: %s failed: error %lu (%s)\n", what, static_cast<unsigned long>(error),
                 platform::ErrorText(error).c_str());
    return 1;
}

// A service handle and its manager's, closed together.
struct Opened {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    // Closes only what was opened, so it also fits an Open that failed halfway. The service goes
    // before the manager it was opened from. Pass this struct by reference: a copy would close the
    // same handles a second time.
    ~Opened() {
        if (service != nullptr) CloseServiceHandle(service);
        if (manager != nullptr) CloseServiceHandle(manager);
    }
};

// Fills a fresh Opened; a second call on the same one would overwrite handles without closing
// them. An empty name asks for the manager alone, and access is then unused. On failure the
// manager's handle may already be set, and it is left to the destructor.
bool Open(Opened& opened, const std::string& name, DWORD managerAccess, DWORD access) {
    opened.manager = OpenSCManagerA(nullptr, nullptr, managerAccess);
    if (opened.manager == nullptr) return false;
    if (name.empty()) return true;
    opened.service = OpenServiceA(opened.manager, name.c_str(), access);
    return opened.service != nullptr;
}

// The casts match the %lu and %lx formats whatever integer type DWORD is on this platform. The
// type is printed in hexadecimal, the state and exit code in decimal.
void PrintStatus(const std::string& name, const SERVICE_STATUS& status) {
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %lx\n", static_cast<unsigned long>(status.dwServiceType));
    std::printf("        STATE              : %lu  %s\n", static_cast<unsigned long>(status.dwCurrentState),
                StateName(status.dwCurrentState));
    std::printf("        WIN32_EXIT_CODE    : %lu\n", static_cast<unsigned long>(status.dwWin32ExitCode));
}

// Waits (bounded) until the service is in `state`; prints its status either way.
bool WaitForState(SC_HANDLE service, const std::string& name, DWORD state, int seconds) {
    // A steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    SERVICE_STATUS status{};
    for (;;) {
        // Failed returns 1, so the comparison is false: one expression both reports the error and
        // gives this function's failure result.
        if (!QueryServiceStatus(service, &status)) return Failed("QueryServiceStatus") == 0;
        // The state is tested after a fresh query and before the deadline, so there is at least
        // one query, and a state reached on the last poll still counts. Nothing else ends the loop
        // except a failed query; pending states are simply polled again.
        if (status.dwCurrentState == state || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PrintStatus(name, status);
    if (status.dwCurrentState != state) {
        std::fprintf(stderr, "kvsc: %s is not %s after %d s\n", name.c_str(), StateName(state), seconds);
        return false;
    }
    return true;
}

// The usage text: on the standard output when asked for, else on the error output with the code 2.
int Usage(bool asked = false) {
    std::fputs("usage: kvsc query [NAME] | qc NAME | start NAME [--wait SECONDS] | stop NAME [--wait SECONDS]\n"
               "       kvsc config NAME start= auto|demand|disabled\n"
               "       kvsc create NAME binPath= PROGRAM [start= auto|demand|disabled] [DisplayName= TEXT]\n"
               "       kvsc delete NAME\n"
               "query without a name lists every service of the root with its state.\n"
               "The services are those of the root KAVIRA_ROOT, else of the machine-wide root /var/lib/kavira.\n",
               asked ? stdout : stderr);
    // The result is the process's exit code, which lets main return this call directly.
    return asked ? 0 : 2;
}

// Every service of the root (drivers left out), with its state.
int QueryAll() {
    Opened opened;
    if (!Open(opened, "", SC_MANAGER_CONNECT, 0)) return Failed("OpenSCManager");
    // The services' states are the host's: one that cannot be reached is told, never an empty list.
    if (platform::client::HostProcessId() == 0) return Failed("OpenSCManager");
    // Tracks printed blocks rather than loop rounds, so a skipped service leaves no stray blank
    // line between two others.
    bool first = true;
    for (const std::string& name : platform::ListServices()) {
        const auto config = platform::ReadServiceConfig(name);
        // The type is a bit mask, and one of the two process bits is enough to be listed. A name
        // whose configuration cannot be read is passed over, as it may have gone since the list
        // was made.
        if (!config || (config->type & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) == 0) continue;
        SC_HANDLE service = OpenServiceA(opened.manager, name.c_str(), SERVICE_QUERY_STATUS);
        if (service == nullptr) continue;
        SERVICE_STATUS status{};
        const BOOL queried = QueryServiceStatus(service, &status);
        // Saved before the handle is closed, since CloseServiceHandle may replace the last error.
        // The value decides below whether the service is skipped, and it is put back for Failed,
        // which reads it through GetLastError.
        const DWORD error = GetLastError();
        CloseServiceHandle(service);
        if (!queried) {
            if (error == ERROR_SERVICE_DOES_NOT_EXIST) continue;  // deleted meanwhile
            SetLastError(error);
            return Failed("QueryServiceStatus");
        }
        if (!first) std::printf("\n");
        PrintStatus(config->name, status);
        first = false;
    }
    return 0;
}

// "key= value" as two words, or "key=value" as one.
bool Options(const std::vector<std::string>& words, std::size_t from, std::map<std::string, std::string>& options) {
    for (std::size_t i = from; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The split is at the first equals sign, so later ones stay in the value: binPath=/opt/app
        // --mode=fast, passed as one word, gives the key binPath= and the value /opt/app
        // --mode=fast.
        const auto equals = word.find('=');
        if (equals == std::string::npos) return false;
        std::string value = word.substr(equals + 1);
        if (value.empty()) {
            // With nothing after the equals sign the next word is the value, whatever it looks
            // like, and the increment keeps the loop from reading it as an option. A key at the
            // very end of the line has no value and is refused.
            if (++i >= words.size()) return false;
            value = words[i];
        }
        // The key keeps its equals sign, so "start= auto" and "start=auto" both end up as start=
        // with auto. When a key is repeated, the last value wins.
        options[word.substr(0, equals + 1)] = value;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h" || words[0] == "help")) return Usage(true);
    // A lone query is handled before the check below, which demands a name for all other commands.
    if (words.size() == 1 && words[0] == "query") return QueryAll();
    if (words.size() < 2) return Usage();
    const std::string command = words[0];
    const std::string name = words[1];
    int wait = 30;
    // The wait is accepted only as exactly four words. Any other length or third word for start or
    // stop falls to the next branch, which allows just the command and the name. config and create
    // pass both, as their options are parsed further down.
    if ((command == "start" || command == "stop") && words.size() == 4 && words[2] == "--wait") {
        char* end = nullptr;
        const long seconds = std::strtol(words[3].c_str(), &end, 10);
        // The whole word must be a number: 45 passes, while 45s leaves end on the s and is
        // refused. An empty word yields 0 and fails the lower bound. A number too large for long
        // is clamped by strtol and fails the upper one, so the cast to int loses nothing.
        if (*end != '\0' || seconds < 1 || seconds > 3600) return Usage();
        wait = static_cast<int>(seconds);
    } else if ((command == "start" || command == "stop" || command == "query" || command == "qc" ||
                command == "delete") &&
               words.size() != 2) {
        return Usage();
    }

    // Declared once for all commands; each branch calls Open at most once, and the handles are
    // closed on whichever return is taken.
    Opened opened;
    if (command == "query") {
        if (!Open(opened, name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS)) return Failed("OpenService");
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(opened.service, &status)) return Failed("QueryServiceStatus");
        PrintStatus(name, status);
        return 0;
    }
    if (command == "qc") {
        if (!Open(opened, name, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG)) return Failed("OpenService");
        DWORD needed = 0;
        // Called without a buffer only to learn the size, so its failure is expected and not
        // checked. The added structure size below keeps the buffer large enough for the fixed
        // fields even if needed stays 0; a real error then shows in the second call.
        QueryServiceConfigA(opened.service, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed + sizeof(QUERY_SERVICE_CONFIGA));
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
        if (!QueryServiceConfigA(opened.service, config, static_cast<DWORD>(buffer.size()), &needed))
            return Failed("QueryServiceConfig");
        // Stands in an empty text for a null pointer, which must not reach a %s.
        auto text = [](const char* value) { return value != nullptr ? value : ""; };
        std::printf("SERVICE_NAME: %s\n", name.c_str());
        std::printf("        TYPE               : %lx\n", static_cast<unsigned long>(config->dwServiceType));
        std::printf("        START_TYPE         : %lu   %s\n", static_cast<unsigned long>(config->dwStartType),
                    StartName(config->dwStartType));
        std::printf("        BINARY_PATH_NAME   : %s\n", text(config->lpBinaryPathName));
        std::printf("        DISPLAY_NAME       : %s\n", text(config->lpDisplayName));
        std::string dependencies;
        // The dependencies are strings laid end to end, closed by an empty one. Each step jumps
        // over a string and its terminator, so A, B and the empty end print as "A B"; a null or
        // empty list prints nothing.
        for (const char* d = config->lpDependencies; d != nullptr && *d != '\0'; d += std::strlen(d) + 1)
            dependencies += (dependencies.empty() ? "" : " ") + std::string(d);
        std::printf("        DEPENDENCIES       : %s\n", dependencies.c_str());
        std::printf("        SERVICE_START_NAME : %s\n", text(config->lpServiceStartName));
        return 0;
    }
    if (command == "start") {
        if (!Open(opened, name, SC_MANAGER_CONNECT, SERVICE_START | SERVICE_QUERY_STATUS))
            return Failed("OpenService");
        // A service that already runs is no failure here: the wait below then finds the wanted
        // state and prints it. That wait is why the handle also asks for SERVICE_QUERY_STATUS.
        if (!StartServiceA(opened.service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
            return Failed("StartService");
        return WaitForState(opened.service, name, SERVICE_RUNNING, wait) ? 0 : 1;
    }
    if (command == "stop") {
        if (!Open(opened, name, SC_MANAGER_CONNECT, SERVICE_STOP | SERVICE_QUERY_STATUS))
            return Failed("OpenService");
        SERVICE_STATUS status{};
        // Stopping a stopped service counts as success in the same way. The status filled in here
        // is not printed, because the service may still be stopping; WaitForState queries it anew.
        if (!ControlService(opened.service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            return Failed("ControlService");
        return WaitForState(opened.service, name, SERVICE_STOPPED, wait) ? 0 : 1;
    }
    if (command == "delete") {
        if (!Open(opened, name, SC_MANAGER_CONNECT, DELETE_ACCESS)) return Failed("OpenService");
        if (!DeleteService(opened.service)) return Failed("DeleteService");
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    }
    std::map<std::string, std::string> options;
    if (!Options(words, 2, options)) return Usage();
    // Doubles as the mark for "no start= given", which create turns into a demand start further
    // down.
    DWORD start = SERVICE_NO_CHANGE;
    // The count comes first because operator[] would insert an empty start= when there is none,
    // and ParseStart would then refuse a create that rightly left it out.
    if (options.count("start=") != 0 && !ParseStart(options["start="], start)) return Usage();
    if (command == "config") {
        // count is 0 or 1, so the sizes agree only when start= is the sole key: start= with
        // binPath= compares 2 to 1 and is refused. With no options both are 0, hence the separate
        // test for empty.
        if (options.empty() || options.size() != options.count("start=")) return Usage();
        if (!Open(opened, name, SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG)) return Failed("OpenService");
        // SERVICE_NO_CHANGE and the null pointers leave the other settings as they are; only the
        // start type is written.
        if (!ChangeServiceConfigA(opened.service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr))
            return Failed("ChangeServiceConfig");
        std::printf("[SC] ChangeServiceConfig SUCCESS\n");
        return 0;
    }
    if (command == "create") {
        if (options.count("binPath=") == 0) return Usage();
        // An unknown or misspelt key is refused before the manager is opened, so nothing is
        // created from a line that was only partly understood.
        for (const auto& [key, value] : options)
            if (key != "binPath=" && key != "start=" && key != "DisplayName=") return Usage();
        // The service does not exist yet, so only the manager is opened, with the right to create.
        if (!Open(opened, "", SC_MANAGER_CREATE_SERVICE, 0)) return Failed("OpenSCManager");
        const std::string display = options.count("DisplayName=") != 0 ? options["DisplayName="] : name;
        SC_HANDLE service = CreateServiceA(opened.manager, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS,
                                           start == SERVICE_NO_CHANGE ? SERVICE_DEMAND_START : start,
                                           SERVICE_ERROR_NORMAL, options["binPath="].c_str(), nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
        if (service == nullptr) return Failed("CreateService");
        // This handle is not stored in opened, so it is closed by hand; the manager's is left to
        // the destructor.
        CloseServiceHandle(service);
        std::printf("[SC] CreateService SUCCESS\n");
        return 0;
    }
    // Reached by an unknown command whose further words, if any, parsed as options.
    return Usage();
}
