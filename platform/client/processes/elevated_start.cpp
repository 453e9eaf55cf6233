#include "platform/client/processes/elevated_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include <pugixml.hpp>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/client/processes/trusted_program.h"
#include "platform/client/processes/win_exec.h"
#include "platform/crypt/code_signature.h"

namespace platform {
namespace {

// pkexec's own results: the administrator's prompt was dismissed; or polkit did not authorize the
// start (its rules refused it, or there is no authentication agent or polkit daemon to ask), pkexec's
// own line on the standard error telling which.
constexpr DWORD kPkexecDismissed = 126;
constexpr DWORD kPkexecNotAuthorized = 127;
// The longest the prompt may stand before the start counts as declined.
constexpr auto kConsentBound = std::chrono::minutes(5);
constexpr DWORD kPollMs = 100;

struct Starter {
    std::mutex mutex;
    ElevatedStarter starter;
    ElevationSetup setup;
};
Starter& TheStarter() {
    static Starter* starter = new Starter();
    return *starter;
}

// "C:\...\devcenter.exe" -> "devcenter"; empty for a name an action could not carry.
std::string ProgramName(const std::string& program) {
    std::string name = program.substr(program.find_last_of("\\/") + 1);
    name = ToLowerCase(name);
    if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos)
        return {};
    return name;
}

// The installed path the policy's action for `name` names; empty with `why`.
std::string InstalledPath(const std::string& policy, const std::string& name, std::string& why) {
    struct stat info {};
    if (::lstat(policy.c_str(), &info) != 0) {
        why = "polkit's action for the suite (" + policy + ") is not installed";
        // polkit reads its actions from one folder: an installation under another prefix has its
        // action file where polkit never looks.
        if (policy == kElevationPolicy)
            why += " (polkit reads actions only from " + std::string(kElevationPolicyFolder) +
                   "; an installation under another prefix than /usr must have its "
                   "share/polkit-1/actions/com.varnox.kavira.policy copied there by an administrator)";
        return {};
    }
    if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & 022) != 0) {
        why = policy + " is not trusted: it is no regular file of root's that only root may write";
        return {};
    }
    std::ifstream file(policy, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    pugi::xml_document document;
    if (!document.load_string(text.c_str())) {
        why = policy + " cannot be read";
        return {};
    }
    const std::string id = kElevationActionPrefix + name;
    for (pugi::xml_node action : document.child("policyconfig").children("action")) {
        if (id != action.attribute("id").value()) continue;
        for (pugi::xml_node annotate : action.children("annotate"))
            if (std::string("org.freedesktop.policykit.exec.path") == annotate.attribute("key").value()) {
                const std::string path = annotate.child_value();
                struct stat program {};
                if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
                    why = "the installed program of " + id + " (" + path + ") is missing";
                    return {};
                }
                return path;
            }
    }
    why = "polkit has no action " + id + " in " + policy;
    return {};
}

// The current comm of a process ("pkexec" until it became the program).
std::string CommOf(DWORD pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(file, comm);
    return comm;
}

// Why a program has no signer the machine trusts, from the signer check's code.
std::string SignatureProblem(DWORD code) {
    switch (code) {
    case kSignatureNotQueried:
        return "it has no signature of the suite beside it";
    case kSignerInfoUnreadable:
        return "its signer's certificate cannot be read";
    case kSignatureNotValid:
        return "its bytes do not match its signature";
    case kSignerNotTrusted:
        return "its signer is not one the machine's trust anchor certified";
    case kSignerNameUnreadable:
        return "its signer's name cannot be read";
    default:
        return "error " + std::to_string(code);
    }
}

void LogRefusal(const std::string& program, const std::string& why) {
    std::cerr << "kavira: elevated start of " << program << " refused: " << why << std::endl;
}

bool StartThroughPolkit(const std::string& program, const std::string& commandLine, const ElevationSetup& setup) {
    std::string why;
    const std::vector<std::string> argv = ElevatedCommand(program, commandLine, why, setup);
    if (argv.empty()) {
        LogRefusal(program, why);
        return false;
    }
    DWORD pid = 0;
    HANDLE process = SpawnProcess(argv[0], argv, &pid);
    if (process == nullptr) {
        LogRefusal(program, "pkexec cannot be started (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    // pkexec asks the agent and, once the administrator agreed, becomes the program itself; until
    // then it answers for polkit with its own exit codes.
    const auto deadline = std::chrono::steady_clock::now() + kConsentBound;
    bool started = false;
    for (;;) {
        if (WaitForSingleObject(process, kPollMs) != WAIT_TIMEOUT) {
            DWORD code = 0;
            GetExitCodeProcess(process, &code);
            if (code == kPkexecDismissed)
                why = "the administrator's consent was not given";
            else if (code == kPkexecNotAuthorized)
                why = "polkit did not authorize it (refused by its rules, or no authentication agent or polkit "
                      "daemon to ask)";
            else
                started = true;  // the program ran and already ended
            break;
        }
        const std::string comm = CommOf(pid);
        if (!comm.empty() && comm != "pkexec") {
            started = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            TerminateProcess(process, kPkexecDismissed);
            why = "nobody answered the administrator's prompt";
            break;
        }
    }
    CloseHandle(process);
    if (!started) LogRefusal(program, why);
    return started;
}

}  // namespace

std::vector<std::string> ElevatedCommand(const std::string& program, const std::string& commandLine, std::string& why,
                                         const ElevationSetup& setup) {
    why.clear();
    std::error_code error;
    if (!std::filesystem::equivalent(RootFolder(), setup.machineRoot, error)) {
        why = "an elevated program works on the machine's root " + setup.machineRoot + ", not on " +
              RootFolder().string();
        return {};
    }
    if (::access(setup.pkexec.c_str(), X_OK) != 0) {
        why = "polkit's pkexec (" + setup.pkexec + ") is not installed";
        return {};
    }
    const std::string name = ProgramName(program);
    if (name.empty()) {
        why = "no program can be told from " + program;
        return {};
    }
    const std::string installed = InstalledPath(setup.policy, name, why);
    if (installed.empty()) return {};
    // What runs as root is a file, on a way of folders, that only root or the root's owner may change,
    // and the suite's own: signed by a signer the machine's trust anchor certified.
    std::string distrust;
    const TrustedProgram opened = OpenTrustedProgram(installed, distrust);
    if (!opened.fd) {
        why = "the installed program " + installed + " is not trusted: " + distrust;
        return {};
    }
    SignerIdentity signer;
    if (const DWORD code = ProgramSignerIdentity(opened.path, signer, opened.fd.Get()); code != 0) {
        why = "the installed program " + installed + " is not signed for this machine: " + SignatureProblem(code);
        return {};
    }
    std::vector<std::string> argv{setup.pkexec, installed};
    for (std::string& argument : SplitCommandLine(commandLine)) argv.push_back(std::move(argument));
    return argv;
}

void SetElevatedStarter(ElevatedStarter starter) {
    Starter& s = TheStarter();
    std::lock_guard lock(s.mutex);
    s.starter = std::move(starter);
}

void SetElevationSetup(const ElevationSetup& setup) {
    Starter& s = TheStarter();
    std::lock_guard lock(s.mutex);
    s.setup = setup;
}

BOOL StartElevated(const std::string& program, const std::string& commandLine) {
    ElevatedStarter starter;
    ElevationSetup setup;
    {
        Starter& s = TheStarter();
        std::lock_guard lock(s.mutex);
        starter = s.starter;
        setup = s.setup;
    }
    const bool started = starter ? starter(program, commandLine) : StartThroughPolkit(program, commandLine, setup);
    if (!started) {
        SetLastError(ERROR_CANCELLED);
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform
