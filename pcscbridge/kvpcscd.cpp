// kvpcscd: runs one command beside a private pcscd whose readers are a root's suite readers through
// the bridge, so that standard PC/SC tools reach them without touching the machine's own pcscd.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pcscbridge/private_pcscd.h"
#include "platform/base/root.h"
#include "platform/client/processes/service_control.h"
#include "platform/scard/winscard.h"

namespace {

// More --reader options than this are refused as a usage error, while a longer listing is cut to
// the first 16 names.
constexpr std::size_t kMaxReaders = 16;  // pcscd's own limit

int Usage() {
    std::fprintf(stderr,
                 "usage: kvpcscd [--root FOLDER] [--reader NAME|N]... [--log FILE] -- COMMAND [ARGUMENT...]\n"
                 "Runs COMMAND beside a private pcscd that serves the root's readers (each --reader: a reader\n"
                 "by name or the n-th in name order; none: every reader the root lists now); --log keeps\n"
                 "pcscd's own output in FILE. The root: --root, else KAVIRA_ROOT, else the machine-wide root\n"
                 "/var/lib/kavira.\n");
    return 2;
}

// The readers the root's resource manager lists now, each once (its default group), in name order.
std::vector<std::string> ListedReaders() {
    std::vector<std::string> names;
    SCARDCONTEXT context = 0;
    // A failure here looks the same to the caller as a root without readers: an empty list.
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return names;
    std::vector<char> multi(8192);
    // Goes in as the buffer's capacity and comes back as the length of the list, which bounds the
    // loop below.
    DWORD length = static_cast<DWORD>(multi.size());
    // The written null and the literal's own one together end the multi-string of group names.
    static const char kDefaultGroup[] = "SCard$DefaultReaders\0";
    // Each name ends with a null and an empty name ends the list: "A", null, "B", null, null has
    // length 5 and yields A and B. A list that does not fit the 8192 bytes fails the call and
    // leaves the result empty.
    if (SCardListReadersA(context, kDefaultGroup, multi.data(), &length) == SCARD_S_SUCCESS)
        for (const char* p = multi.data(); p < multi.data() + length && *p != '\0'; p += std::strlen(p) + 1)
            names.emplace_back(p);
    SCardReleaseContext(context);
    std::sort(names.begin(), names.end());
    return names;
}

// Why the root's readers are not served, when its PC/SC service (which registers them with the resource
// manager) does not run; empty when it runs.
std::string ServiceNotRunning(const std::string& root) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, "cardsvc", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    // Without a service handle the query is skipped and the status stays zeroed, so the state is
    // read only after a successful query.
    const bool queried = service != nullptr && QueryServiceStatus(service, &status);
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    // Any state but running, such as a service still starting, counts as not served.
    if (queried && status.dwCurrentState == SERVICE_RUNNING) return {};
    return "the PC/SC service cardsvc of " + root + (service == nullptr && !queried ? " is not installed" : " does not run") +
           ": no reader of the root is served, a reader seen here shows no card (start it: kvsc start cardsvc)";
}

// Stays -1 until the fork, and after a failed one.
pid_t g_command = -1;

void Forward(int signal) {
    // The test matters because kill with -1 would signal every process the caller may signal, and
    // with 0 its own process group.
    if (g_command > 0) ::kill(g_command, signal);
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, log;
    std::vector<std::string> bindings;
    int first = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Parsing stops here, so options after the separator belong to the command. For "--reader
        // 1 -- true", first becomes 4, the index of "true".
        if (arg == "--") {
            first = i + 1;
            break;
        }
        // An option without a value falls through to the usage text. A repeated --root or --log
        // replaces the earlier value, while each --reader appends an empty binding that the
        // assignment then fills.
        if ((arg == "--root" || arg == "--reader" || arg == "--log") && i + 1 < argc) {
            (arg == "--root" ? root : arg == "--log" ? log : bindings.emplace_back()) = argv[++i];
        } else {
            return Usage();
        }
    }
    // A missing separator leaves first at -1, and a separator with nothing after it makes first
    // equal to argc.
    if (first < 0 || first >= argc || bindings.size() > kMaxReaders) return Usage();
    if (root.empty()) root = platform::RootFolder().string();
    std::error_code error;
    // Device names need an absolute root. Normalizing turns "/srv/a/../b/" into "/srv/b/", and the
    // loop below then drops the trailing slash but keeps a bare "/".
    root = std::filesystem::absolute(root, error).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    ::setenv("KAVIRA_ROOT", root.c_str(), 1);

    // Before anything starts a thread: the namespaces of the private daemon.
    std::string why;
    if (!pcscbridge::EnterPrivateRunFolder(&why)) {
        std::fprintf(stderr, "kvpcscd: no private pcscd here: %s\n", why.c_str());
        return 125;
    }

    // Unlike argv[0], which may be a bare name found through PATH, this link gives the program's
    // full path.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // The bridge beside the program in the build, in the installation's library folder when installed.
    std::filesystem::path handlerFile = self.parent_path() / "libkavira_ifd.so";
    if (!std::filesystem::exists(handlerFile, error))
        handlerFile = self.parent_path().parent_path() / KAVIRA_INSTALL_LIBDIR / "libkavira_ifd.so";
    const std::string handler = handlerFile.string();
    std::vector<pcscbridge::PcscdReader> readers;
    if (bindings.empty()) {
        for (const std::string& name : ListedReaders())
            if (readers.size() < kMaxReaders) readers.push_back({name, root + ":" + name, handler});
        // With nothing listed, the slot is bound by position, so it can follow a reader that
        // appears later.
        if (readers.empty()) readers.push_back({"Kavira bridge 0", root + ":0", handler});
    } else {
        for (const std::string& binding : bindings) {
            // A binding "1" is shown as "Kavira bridge 1", while a reader name is shown as it
            // stands. The unsigned char matters because isdigit is undefined for negative values.
            const bool position = std::all_of(binding.begin(), binding.end(), [](unsigned char c) { return std::isdigit(c); });
            readers.push_back({position ? "Kavira bridge " + binding : binding, root + ":" + binding, handler});
        }
    }

    const std::string notServed = ServiceNotRunning(root);
    pcscbridge::PrivatePcscd daemon;
    if (!daemon.Start(readers, {"KAVIRA_ROOT=" + root}, log)) {
        std::fprintf(stderr, "kvpcscd: %s\n", daemon.Why().c_str());
        return 125;
    }
    // This is only a warning: the command still runs.
    if (!notServed.empty()) {
        const std::string line = "kvpcscd: " + notServed + "\n";
        std::fputs(line.c_str(), stderr);
        // And in the log the caller keeps, after pcscd's first lines.
        if (!log.empty()) {
            // Without O_CREAT the line goes only into a log that already exists, and a failed open
            // is ignored.
            const int file = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
            if (file >= 0) {
                (void)!::write(file, line.data(), line.size());
                ::close(file);
            }
        }
    }

    g_command = ::fork();
    if (g_command < 0) {
        std::perror("kvpcscd: fork");
        return 125;
    }
    // The child returns from execvp only on failure. It then leaves through _exit, so the exit
    // handlers and stdio buffers copied from the parent are not run or flushed a second time.
    if (g_command == 0) {
        ::execvp(argv[first], argv + first);
        std::fprintf(stderr, "kvpcscd: %s: %s\n", argv[first], std::strerror(errno));
        ::_exit(127);
    }
    ::signal(SIGINT, Forward);
    ::signal(SIGTERM, Forward);
    ::signal(SIGHUP, Forward);
    int status = 0;
    // A signal being forwarded can interrupt the wait, which then has to resume or the command's
    // status would be lost.
    while (::waitpid(g_command, &status, 0) < 0 && errno == EINTR) {
    }
    // The daemon is stopped only after the command has ended, so its readers last for the
    // command's whole run.
    daemon.Stop();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a command ended by SIGTERM (15) gives 143.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
