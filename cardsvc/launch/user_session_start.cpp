// The start of a program in the console user's session.
#include "cardsvc/launch/user_session_start.h"

#include <pwd.h>

#include <cstdlib>

#include "platform/base/console_user.h"
#include "platform/base/error.h"
#include "platform/base/session_facts.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"

// Starts a program for whoever is logged in at the console, with an environment built for that
// user. StartInConsoleUserSession first gets the user from ConsoleUserForStart and passes it to
// StartAsConsoleUser, which builds the environment, spawns the process and logs the result.
// GetUiDesktop and ScreenUnreachableReason look up the console user by themselves and start
// nothing.
extern char** environ;

namespace {

constexpr DWORD ERROR_NO_TOKEN = 1008;  // nobody is logged in at the console

// The user's own environment: who they are, where they live, and of the service's only the machine
// (KAVIRA_*) and how the screen is reached (its display with its authority file, and the toolkit's platform where
// one is set).
std::vector<std::string> UserEnvironment(std::uint32_t uid, const std::string& desktop) {
    std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin",
                                         "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid),
                                         "KAVIRA_DESKTOP=" + desktop};
    // Holds the texts that the fields of `entry` point to, so it has to live until they are copied
    // below.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A return of 0 with `found` still null means that no such user exists; HOME, USER, LOGNAME
    // and SHELL are then left out.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        environment.push_back(std::string("HOME=") + found->pw_dir);
        environment.push_back(std::string("USER=") + found->pw_name);
        environment.push_back(std::string("LOGNAME=") + found->pw_name);
        environment.push_back(std::string("SHELL=") + found->pw_shell);
    }
    // Compared with the start of each "NAME=value" item: "KAVIRA_" keeps a whole family of names,
    // while one ending in "=" keeps exactly that variable.
    static const char* const kKept[] = {"KAVIRA_", "DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "LANG=", "TZ="};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string item = *e;
        // Its new value is already in the list; the "KAVIRA_" prefix would otherwise add the
        // service's own value as a second entry.
        if (item.rfind("KAVIRA_DESKTOP=", 0) == 0) continue;
        for (const char* prefix : kKept)
            if (item.rfind(prefix, 0) == 0) environment.push_back(item);
    }
    return environment;
}

// For log lines only: the arguments are joined without quotes, so "a b" and "a", "b" look the
// same.
std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
    return line;
}

}  // namespace

std::string ScreenUnreachableReason() {
    if (!platform::ConsoleUserId())
        return std::string("nobody is logged in at the screen (no active session on seat0, and no ") +
               platform::kConsoleUidFile + " file of the root that names a user)";
    // A variable that is set but empty counts as not set.
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    // A platform named for the toolkit that needs no display server (the tests' offscreen one) draws anyway.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string named = platform != nullptr ? platform : "";
    // With no platform named, a display server is assumed to be needed; "wayland-egl" needs one by
    // its prefix, "offscreen" does not and skips the display check.
    const bool needsServer = named.empty() || named.rfind("xcb", 0) == 0 || named.rfind("wayland", 0) == 0;
    if (needsServer && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set in the environment the root's system host "
               "was started in";
    return {};
}

std::string GetUiDesktop(CDebugOutput* debug) {
    std::string desktop = "winsta0\\Default";
    if (debug != nullptr) debug->WriteText("GetUiDesktop - Start\n");
    // Nobody at the console means that the logon screen is showing, hence the other desktop.
    if (!platform::ConsoleUserId()) {
        if (debug != nullptr) debug->WriteText("OK, sollte Login Desktop sein....\n");
        desktop = "winsta0\\Winlogon";
    }
    if (debug != nullptr) debug->WriteText("UI Desktop: ").WriteText(desktop).WriteText("\n");
    return desktop;
}

std::optional<std::uint32_t> ConsoleUserForStart(const std::string& prefix, CDebugOutput& debug) {
    debug.WriteText(prefix).WriteText("WTS Session ID: ").FormatDec(static_cast<int>(platform::ConsoleSessionId()), TRUE);
    const auto user = platform::ConsoleUserId();
    // An empty result tells the caller not to start anything; both log lines are written before it
    // returns.
    if (!user) {
        debug.WriteText(prefix).WriteText("## WTSQueryUserToken Error\n");
        debug.WriteText(prefix).WriteText("Err: <").FormatDec(ERROR_NO_TOKEN).WriteText(" / ")
            .WriteText(platform::ErrorText(ERROR_NO_TOKEN)).WriteText(">\n");
        return std::nullopt;
    }
    debug.WriteText(prefix).WriteText("GetUserSession OK\n");
    return user;
}

BOOL StartAsConsoleUser(const std::vector<std::string>& argv, int programFd, std::uint32_t user,
                        const std::string& prefix, CDebugOutput& debug, HANDLE* processOut, DWORD* processId) {
    platform::SpawnOptions options;
    options.userId = user;
    options.programFd = programFd;
    // The process gets the list built by UserEnvironment in place of the service's own variables.
    options.cleanEnvironment = true;
    options.environment = UserEnvironment(user, GetUiDesktop(nullptr));
    options.newSession = true;
    options.detachStdio = true;
    debug.WriteText(prefix).WriteText("Userenv created\n");
    DWORD pid = 0;
    // An empty `argv` becomes an empty program name, as reading argv[0] would be undefined.
    HANDLE process = platform::SpawnProcess(argv.empty() ? std::string() : argv[0], argv, &pid, options);
    if (process == nullptr) {
        // Fetched before any logging, since later calls may overwrite the last error.
        const DWORD error = GetLastError();
        debug.WriteText(prefix).WriteText("Prozess kann nicht gestartet werden! <").WriteText(CommandLine(argv))
            .WriteText("> <").FormatDec(static_cast<int>(error)).WriteText("> <").WriteText(platform::ErrorText(error))
            .WriteText(">\n");
        return FALSE;
    }
    if (processOut != nullptr) {
        *processOut = process;
    } else {
        // Closing the handle does not end the process; it only gives up the means to wait for it.
        CloseHandle(process);
    }
    if (processId != nullptr) *processId = pid;
    debug.WriteText(prefix).WriteText("Prozess erfolgreich gestartet PID: ").FormatDec(static_cast<int>(pid), TRUE);
    return TRUE;
}

BOOL StartInConsoleUserSession(const std::vector<std::string>& argv, int programFd, const std::string& prefix,
                               CDebugOutput& debug) {
    const auto user = ConsoleUserForStart(prefix, debug);
    // The user found here is the one the program runs as; without one the answer is FALSE and no
    // start is tried.
    return user ? StartAsConsoleUser(argv, programFd, *user, prefix, debug) : FALSE;
}
