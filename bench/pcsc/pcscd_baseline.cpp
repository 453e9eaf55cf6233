#include "bench/pcsc/pcscd_baseline.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <reader.h>
#include <winscard.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr const char* kDaemon = "/usr/sbin/pcscd";
constexpr const char* kRunFolder = "/run/pcscd";
constexpr DWORD kControlCode = SCARD_CTL_CODE(1);
constexpr auto kStartBound = std::chrono::seconds(10);
constexpr auto kStopBound = std::chrono::seconds(5);

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

struct PcscdBaseline::Api {
    void* library = nullptr;
    decltype(&::SCardEstablishContext) establish = nullptr;
    decltype(&::SCardReleaseContext) release = nullptr;
    decltype(&::SCardListReaders) list = nullptr;
    decltype(&::SCardConnect) connect = nullptr;
    decltype(&::SCardDisconnect) disconnect = nullptr;
    decltype(&::SCardControl) control = nullptr;
    decltype(&::SCardTransmit) transmit = nullptr;
    decltype(&::pcsc_stringify_error) describe = nullptr;

    ~Api() {
        if (library) ::dlclose(library);
    }

    bool Load() {
        library = ::dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        return Bind(establish, "SCardEstablishContext") && Bind(release, "SCardReleaseContext") &&
               Bind(list, "SCardListReaders") && Bind(connect, "SCardConnect") &&
               Bind(disconnect, "SCardDisconnect") && Bind(control, "SCardControl") &&
               Bind(transmit, "SCardTransmit") && Bind(describe, "pcsc_stringify_error");
    }

    template <typename F>
    bool Bind(F& function, const char* name) {
        function = reinterpret_cast<F>(::dlsym(library, name));
        return function != nullptr;
    }
};

PcscdBaseline::~PcscdBaseline() { Stop(); }

bool PcscdBaseline::Fail(const std::string& why) {
    why_ = why;
    Stop();
    return false;
}

bool PcscdBaseline::Start(const std::string& handler) {
    if (::geteuid() != 0) return Fail("not root: a private pcscd needs its own mount namespace");
    if (::access(kDaemon, X_OK) != 0) return Fail(Errno(kDaemon));
    if (::access(handler.c_str(), R_OK) != 0) return Fail(Errno(handler.c_str()));
    api_ = new Api;
    if (!api_->Load()) return Fail(std::string("libpcsclite: ") + ::dlerror());

    // The daemon's folder exists in the machine's /run (the tmpfs needs a place to sit), but what
    // this process and its daemon see there is a tmpfs of their own.
    if (::unshare(CLONE_NEWNS) != 0) return Fail(Errno("unshare"));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(Errno("mount --make-rprivate /"));
    if (::mkdir(kRunFolder, 0755) != 0 && errno != EEXIST) return Fail(Errno("mkdir /run/pcscd"));
    if (::mount("tmpfs", kRunFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return Fail(Errno("mount tmpfs on /run/pcscd"));

    char folder[] = "/tmp/kvbench-pcscd-XXXXXX";
    if (!::mkdtemp(folder)) return Fail(Errno("mkdtemp"));
    folder_ = folder;
    const std::string config = folder_ + "/reader.conf.d";
    std::filesystem::create_directory(config);
    {
        std::ofstream conf(config + "/bench");
        conf << "FRIENDLYNAME \"Kavira Bench Reader\"\nDEVICENAME /dev/null\nLIBPATH " << handler
             << "\nCHANNELID 0\n";
        if (!conf) return Fail("cannot write the reader configuration");
    }
    const std::string log = folder_ + "/pcscd.log";

    daemon_ = ::fork();
    if (daemon_ < 0) return Fail(Errno("fork"));
    if (daemon_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::execl(kDaemon, "pcscd", "--foreground", "--config", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    std::string reader;
    if (!WaitForReader(&reader)) return false;
    DWORD protocol = 0;
    LONG rc = api_->connect(context_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &shared_, &protocol);
    if (rc != SCARD_S_SUCCESS) return Fail(std::string("SCardConnect shared: ") + api_->describe(rc));
    rc = api_->connect(context_, reader.c_str(), SCARD_SHARE_DIRECT, 0, &direct_, &protocol);
    if (rc != SCARD_S_SUCCESS) return Fail(std::string("SCardConnect direct: ") + api_->describe(rc));
    return true;
}

// The daemon is ready when a context opens and it lists the handler's reader; both come within the
// bound or the daemon's own log says why not.
bool PcscdBaseline::WaitForReader(std::string* reader) {
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    LONG rc = SCARD_E_NO_SERVICE;
    for (;;) {
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            std::ifstream log(folder_ + "/pcscd.log");
            std::string last, line;
            while (std::getline(log, line))
                if (!line.empty()) last = line;
            return Fail("pcscd ended at start" + (last.empty() ? std::string() : ": " + last));
        }
        if (!context_) {
            SCARDCONTEXT context = 0;
            rc = api_->establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
            if (rc == SCARD_S_SUCCESS) context_ = context;
        }
        if (context_) {
            std::vector<char> names(1024);
            DWORD size = static_cast<DWORD>(names.size());
            rc = api_->list(context_, nullptr, names.data(), &size);
            if (rc == SCARD_S_SUCCESS && size > 1) {
                *reader = names.data();
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Fail(std::string("pcscd did not offer its reader: ") + api_->describe(rc));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool PcscdBaseline::Control(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* got) {
    DWORD returned = 0;
    LONG rc = api_->control(direct_, kControlCode, in, static_cast<DWORD>(inLength), out,
                            static_cast<DWORD>(outSize), &returned);
    if (rc != SCARD_S_SUCCESS) {
        why_ = std::string("SCardControl: ") + api_->describe(rc);
        return false;
    }
    *got = returned;
    return true;
}

bool PcscdBaseline::Transmit(const uint8_t* in, size_t inLength, uint8_t* out, size_t outSize, size_t* got) {
    const SCARD_IO_REQUEST send = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    DWORD length = static_cast<DWORD>(outSize);
    LONG rc = api_->transmit(shared_, &send, in, static_cast<DWORD>(inLength), nullptr, out, &length);
    if (rc != SCARD_S_SUCCESS) {
        why_ = std::string("SCardTransmit: ") + api_->describe(rc);
        return false;
    }
    *got = length;
    return true;
}

void PcscdBaseline::Stop() {
    if (api_) {
        if (direct_) api_->disconnect(direct_, SCARD_LEAVE_CARD);
        if (shared_) api_->disconnect(shared_, SCARD_LEAVE_CARD);
        if (context_) api_->release(context_);
    }
    direct_ = shared_ = context_ = 0;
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
    delete api_;
    api_ = nullptr;
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

}  // namespace bench
