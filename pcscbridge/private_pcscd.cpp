// The private pcscd: its namespaces, its configuration folder and the daemon's life. Shared by
// kvpcscd, the bridge's acceptance tests and the PC/SC benchmarks, so that it is set up one way.
#include "pcscbridge/private_pcscd.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "pcscbridge/pcsclite_client.h"

namespace pcscbridge {

namespace {

constexpr const char* kDaemon = "/usr/sbin/pcscd";
constexpr const char* kRunFolder = "/run/pcscd";
constexpr auto kStopBound = std::chrono::seconds(5);

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A device name for pcscd's configuration. pcscd looks for a file of a name that starts with "/";
// the bridge's names name no file (and may hold blanks), so they go in quotes, which pcscd keeps and
// does not look up. A file's name stays as it is.
std::string DeviceValue(const std::string& value) {
    std::error_code error;
    return std::filesystem::exists(value, error) ? value : "\"" + value + "\"";
}

}  // namespace

bool EnterPrivateRunFolder(std::string* why) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return *why = Errno("unshare(mount namespace)"), false;
    } else {
        // The caller's own ids map to themselves, so that every check made here or by the system host
        // (which sees this process's credentials from outside) counts the caller as who they are.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return *why = Errno("not root, and no user namespace: unshare"), false;
        if (!WriteFile("/proc/self/setgroups", "deny") ||
            !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return *why = Errno("user namespace: id maps"), false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return *why = Errno("mount --make-rprivate /"), false;
    // The folder exists in the machine's /run (the tmpfs needs a place to sit); what this process
    // and its children see there is a tmpfs of their own.
    struct stat info {};
    if (::stat(kRunFolder, &info) != 0 && (::mkdir(kRunFolder, 0755) != 0 && errno != EEXIST))
        return *why = Errno(std::string("mkdir ") + kRunFolder), false;
    const std::string options = "mode=0755,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
    if (::mount("tmpfs", kRunFolder, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return *why = Errno(std::string("mount tmpfs on ") + kRunFolder), false;
    return true;
}

PrivatePcscd::~PrivatePcscd() { Stop(); }

bool PrivatePcscd::Fail(const std::string& why) {
    why_ = why;
    Stop();
    return false;
}

bool PrivatePcscd::Start(const std::vector<PcscdReader>& readers, const std::vector<std::string>& environment,
                         const std::string& log, std::chrono::milliseconds bound) {
    if (::access(kDaemon, X_OK) != 0) return Fail(Errno(kDaemon));
    PcscLiteClient client;
    if (!client.Load()) return Fail(client.Why());
    char folder[] = "/tmp/kvpcscd-XXXXXX";
    if (!::mkdtemp(folder)) return Fail(Errno("mkdtemp"));
    folder_ = folder;
    const std::string config = folder_ + "/reader.conf.d";
    std::error_code error;
    std::filesystem::create_directory(config, error);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        std::ofstream conf(config + "/reader" + std::to_string(i));
        conf << "FRIENDLYNAME \"" << readers[i].friendlyName << "\"\nDEVICENAME "
             << DeviceValue(readers[i].deviceName) << "\nLIBPATH " << readers[i].library << "\nCHANNELID 0\n";
        if (!conf) return Fail("cannot write the reader configuration");
    }
    log_ = log.empty() ? folder_ + "/pcscd.log" : log;
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    daemon_ = ::fork();
    if (daemon_ < 0) return Fail(Errno("fork"));
    if (daemon_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives its starter
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        const char* argv[] = {"pcscd", "--foreground", "--config", config.c_str(), nullptr};
        ::execve(kDaemon, const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + bound;
    long rc = 0;
    for (;;) {
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            return Fail("pcscd ended at start: " + Log(600));
        }
        if (client.Readers(&rc).size() >= readers.size() && rc == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return Fail("pcscd did not offer its readers (" + client.Describe(rc) + "): " + Log(600));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string PrivatePcscd::Log(std::size_t tail) const {
    if (log_.empty()) return {};
    std::ifstream file(log_);
    std::string text(std::istreambuf_iterator<char>(file), {});
    return text.size() > tail ? text.substr(text.size() - tail) : text;
}

void PrivatePcscd::Stop() {
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopBound;
        while (::waitpid(daemon_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(daemon_, SIGKILL);
                ::waitpid(daemon_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        daemon_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

}  // namespace pcscbridge
