/*
 * Runs nginx, tinyproxy and openssl as child processes for tests that need real HTTPS or a real
 * proxy. ServerProcess starts a program in its own process group, so that signals to the group
 * reach its workers too. TestWebServer makes a folder, has TestAuthority create the certificates
 * in it, writes the configuration and starts nginx; TestProxy does the like without certificates.
 * Afterwards the logs in those folders are the source for what was requested. Both constructors
 * report failure through ok_ and problem_, so a test checks Ok() before using the object.
 */
#include "testing/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "devcenter/updates/online/http_client.h"
#include "platform/base/root.h"
#include "common/system/registry.h"
#include "testing/child_wait.h"
#include "testing/test_guard.h"

namespace testing_support {
namespace {

// Bounds the wait for a port as well as the wait for logged requests.
constexpr auto kStartBound = std::chrono::seconds(20);

std::filesystem::path MakeFolder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name. The folder it makes
    // is open to its owner alone, which is why the permissions are widened next.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    // The server's workers may run as another user: they read the documents.
    std::filesystem::permissions(pattern, std::filesystem::perms(0755));
    return pattern;
}

// A file that does not exist reads as empty text, so a log may be asked for before the server has
// made it.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Five minutes of one byte every `seconds` (a decimal text, as nginx reads it), each sent as soon as it
// is written.
std::string DripSteps(const std::string& seconds) {
    std::string steps;
    // 300 seconds divided by the pause: "0.5" gives 600 steps and "3" gives 100.
    const int count = static_cast<int>(300 / std::stod(seconds));
    for (int i = 0; i < count; ++i) steps += " echo_sleep " + seconds + "; echo -n x; echo_flush;";
    return steps;
}

}  // namespace

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::filesystem::path& outputFile) {
    // An object holds one process at a time; starting again ends the previous one first, which is
    // what Restart relies on.
    Stop();
    GuardThisTest();
    // The pointers lead into argv's strings, which live until the call returns. The array is built
    // before the fork, so the child has nothing to allocate between fork and exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Appending keeps the output of earlier runs, such as the openssl steps that share one log.
    // The descriptor itself closes on exec; the copies made by dup2 stay open as the program's
    // output.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out);
        return false;
    }
    // Parent and child both call setpgid, so the group exists whichever of them runs first. A
    // program that cannot be executed ends with code 127.
    if (pid == 0) {
        ::setpgid(0, 0);
        // With empty input a tool that asks a question gets end of file and does not hang.
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    ::setpgid(pid, pid);
    // True means only that the fork worked. Whether the program really runs shows in WaitForPort
    // or WaitForExit.
    pid_ = pid;
    return true;
}

bool ServerProcess::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has collected the process, so its number may be given to another one and must
        // not be signalled any more.
        pid_ = -1;
        return false;
    }
    return true;
}

bool ServerProcess::WaitForPort(int port) {
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked in each round, so a server that gives up at once, for instance over a taken
        // port, is noticed without waiting out the 20 seconds.
        if (!Running()) return false;
        // Each try takes a new socket, since one whose connect failed is not reliably usable for
        // another.
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ServerProcess::WaitForExit(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return -1;
    const std::optional<int> status = testing_support::WaitChildWithin(pid_, bound);
    ::kill(-pid_, SIGKILL);  // whatever of the group outlived its leader
    pid_ = -1;
    if (!status) return -1;
    // An exit code is passed on as it is; an end by signal becomes 128 plus its number, so SIGKILL
    // (9) gives 137.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

void ServerProcess::Stop() {
    // Needed before the signals below: with pid_ at -1, kill(-pid_) would address process 1, and
    // with 0 the caller's own group. It also makes a second Stop harmless.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    testing_support::WaitChildWithin(pid_, std::chrono::seconds(10));  // killed with SIGKILL at the bound
    // Whatever of the group outlived its leader.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
}

void ServerProcess::Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    testing_support::WaitChildWithin(pid_, std::chrono::seconds(10));
    // The leader is gone; its children (a server's workers, which hold its listening sockets) go
    // a moment later. Once none is left the ports are free for a new start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signal 0 delivers nothing and only tells whether the group still has a member. The deadline
    // keeps a process that will not go from blocking the test.
    while (::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pid_ = -1;
}

int FreeLocalPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is left at 0, so bind picks a free one and getsockname tells which.
    // It is free again once the socket closes and another program may take it before the server
    // does, hence the repeated attempts of the callers. 0 means that none was found.
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

bool TestAuthority::Make(const std::filesystem::path& folder, const std::string& name, std::string& problem,
                         const std::string& serverName) {
    caFile = folder / (name + "-ca.pem");
    serverCert = folder / (name + "-server.pem");
    serverKey = folder / (name + "-server.key");
    const auto caKey = folder / (name + "-ca.key");
    const auto request = folder / (name + "-server.csr");
    const auto extensions = folder / (name + "-ext.cnf");
    const auto log = folder / "openssl.log";
    std::ofstream(extensions) << "subjectAltName=" << (serverName.empty() ? "IP:127.0.0.1,DNS:localhost" : "DNS:" + serverName)
                              << "\nbasicConstraints=CA:FALSE\n";
    // The order matters: the first step makes the authority's key and certificate, the second the
    // server's key and request, and the third signs that request with the files of both.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         caKey, "-out", caFile, "-days", "2", "-subj", "/CN=Kavira test authority " + name},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", serverKey,
         "-out", request, "-subj", "/CN=" + (serverName.empty() ? std::string("127.0.0.1") : serverName)},
        {"openssl", "x509", "-req", "-in", request, "-CA", caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
         serverCert, "-days", "2", "-extfile", extensions},
    };
    for (const auto& step : steps) {
        ServerProcess tool;
        if (!tool.Start(step, log)) {
            problem = "openssl cannot be started";
            return false;
        }
        // The steps run one after another, each waited for, because the next reads its files. The
        // problem text takes in the whole log, including the output of the steps before.
        if (tool.WaitForExit(std::chrono::seconds(20)) != 0) {
            problem = "openssl failed: " + ReadFile(log);
            return false;
        }
    }
    if (!std::filesystem::exists(serverCert)) {
        problem = "openssl made no certificate: " + ReadFile(log);
        return false;
    }
    return true;
}

TestWebServer::TestWebServer(const std::string& serverName) {
    folder_ = MakeFolder("kavira-web");
    if (folder_.empty()) {
        problem_ = "no folder for the web server";
        return;
    }
    documentRoot_ = folder_ / "www";
    std::filesystem::create_directories(documentRoot_);
    std::filesystem::create_directories(folder_ / "logs");
    std::filesystem::create_directories(folder_ / "tmp");
    if (!authority_.Make(folder_, "web", problem_, serverName)) return;
    std::ofstream(folder_ / "htpasswd") << kUser << ":{PLAIN}" << kPassword << "\n";
    // Each attempt picks new ports, which helps when another program took one between the choice
    // and the start.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) ok_ = StartServer();
}

bool TestWebServer::StartServer() {
    httpsPort_ = FreeLocalPort();
    httpPort_ = FreeLocalPort();
    const std::string f = folder_.string();
    std::ostringstream conf;
    conf << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n";
    // Started as root, nginx would by default hand its workers to an unprivileged account.
    if (::geteuid() == 0) conf << "user root;\n";
    // "daemon off" keeps nginx the very process that was forked. If it went to the background, its
    // leader would exit and Running would report the server as ended.
    conf << "worker_processes 1;\ndaemon off;\npid " << f << "/nginx.pid;\nerror_log " << f << "/logs/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format requestline '$request';\n"
         << "  access_log " << f << "/logs/access.log requestline;\n"
         << "  client_body_temp_path " << f << "/tmp/body; proxy_temp_path " << f << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << f << "/tmp/fcgi; uwsgi_temp_path " << f << "/tmp/uwsgi; scgi_temp_path " << f
         << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         // What the calling-home contract sends in its request line: the service's reader list (up to
         // 64000 bytes) in Base64, percent-encoded, some 256 KB at most; nginx's default is 8 KB.
         << "  large_client_header_buffers 4 320k;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << httpsPort_ << " ssl;\n"
         << "    listen 127.0.0.1:" << httpPort_ << ";\n"
         << "    ssl_certificate " << authority_.serverCert.string() << ";\n"
         << "    ssl_certificate_key " << authority_.serverKey.string() << ";\n"
         << "    root " << documentRoot_.string() << ";\n"
         << "    location /auth/ { auth_basic \"updates\"; auth_basic_user_file " << f << "/htpasswd; }\n"
         << "    location /stall { echo_sleep 600; echo late; }\n"
         << "    location = /refuses-long-requests { return 414; }\n"
         << "    location /drip/ { default_type text/html; echo -n \"<HTML>\"; echo_flush;" << DripSteps("0.5") << " }\n"
         << "    location /sparse-drip/ { default_type text/html; echo -n \"<\"; echo_flush;" << DripSteps("3")
         << " }\n"
         << "    location /slow/ { alias " << documentRoot_.string() << "/; include " << f << "/slow.conf; }\n"
         << "    location = /to-http { return 302 http://127.0.0.1:" << httpPort_ << "/hello.txt; }\n"
         << "    location = /to-https { return 302 https://127.0.0.1:" << httpsPort_ << "/hello.txt; }\n"
         << "  }\n}\n";
    std::ofstream(folder_ / "nginx.conf") << conf.str();
    // The configuration includes slow.conf, so the file has to exist before nginx starts.
    SetSlowRate("1m");
    return Restart();
}

// Uses the nginx.conf already written, hence the same ports. ok_ is set from the constructor's
// attempts alone, so a later restart tells its outcome by the return value, with the reason in
// problem_.
bool TestWebServer::Restart() {
    const std::string f = folder_.string();
    if (!process_.Start({"nginx", "-c", f + "/nginx.conf", "-p", f}, folder_ / "logs" / "output.log")) {
        problem_ = "nginx cannot be started (is nginx-light installed?)";
        return false;
    }
    // Both listeners must answer, since tests use HTTPS and plain HTTP alike.
    if (process_.WaitForPort(httpsPort_) && process_.WaitForPort(httpPort_)) return true;
    problem_ = "nginx did not start: " + ReadFile(folder_ / "logs" / "output.log") + ReadFile(folder_ / "logs" / "error.log");
    process_.Stop();
    return false;
}

TestWebServer::~TestWebServer() {
    // The server goes first because it still writes logs and temporary files into the folder
    // removed below.
    process_.Stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::string TestWebServer::HttpsBase() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
std::string TestWebServer::HttpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

void TestWebServer::Kill() { process_.Kill(); }

void TestWebServer::SetSlowRate(const std::string& rate) const {
    // With an empty rate the file holds just a line break, which keeps the include valid and sets
    // no limit.
    std::ofstream(folder_ / "slow.conf") << (rate.empty() ? "" : "limit_rate " + rate + ";") << "\n";
}

bool TestWebServer::TrustInRoot() const {
    const auto target = platform::RootFolder() / "c" / "ProgramData" / "test-authorities.pem";
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    // Overwriting lets a later server in the same root replace the authority of an earlier one.
    std::filesystem::copy_file(authority_.caFile, target, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return false;
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    // The same file as target, written as the Windows path that the setting holds: the root's
    // folder "c" stands for drive C:.
    const std::string value = "C:\\ProgramData\\test-authorities.pem";
    return CRegistry(HKEY_LOCAL_MACHINE).WriteString(kInternetSettingsKey, kTrustedAuthoritiesValue, value.c_str()) != 0;
}

std::vector<std::string> TestWebServer::RequestLines() const {
    std::vector<std::string> lines;
    // The log format is the bare request line, so each line of the file is one request without
    // further parsing.
    std::istringstream log(ReadFile(folder_ / "logs" / "access.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

// count is the total in the log, not the number of new requests, so a test that made 2 before and
// expects 1 more asks for 3. At the bound the shorter list comes back, so the caller checks its
// size.
std::vector<std::string> TestWebServer::WaitForRequests(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    auto lines = RequestLines();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lines = RequestLines();
    }
    return lines;
}

void TestWebServer::WriteDocument(const std::string& relativePath, const std::string& bytes) const {
    const auto path = documentRoot_ / relativePath;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the document is complete on
    // disk before its permissions are set. An existing document is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

TestProxy::TestProxy() {
    folder_ = MakeFolder("kavira-proxy");
    if (folder_.empty()) {
        problem_ = "no folder for the proxy";
        return;
    }
    // Another port is tried only when the proxy did not come to listen; a failed Start returns at
    // once, as a new port would not help it.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
        port_ = FreeLocalPort();
        // The Connect log level is what puts the lines into the log that TunnelsOpened counts.
        std::ofstream(folder_ / "tinyproxy.conf")
            << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << (folder_ / "tinyproxy.log").string()
            << "\"\nLogLevel Connect\nMaxClients 50\nAllow 127.0.0.1\nBasicAuth " << kUser << " " << kPassword << "\n";
        // -d keeps tinyproxy in the foreground, so that the process watched here is the proxy
        // itself.
        if (!process_.Start({"tinyproxy", "-d", "-c", (folder_ / "tinyproxy.conf").string()}, folder_ / "output.log")) {
            problem_ = "tinyproxy cannot be started (is tinyproxy installed?)";
            return;
        }
        ok_ = process_.WaitForPort(port_);
        if (!ok_) {
            problem_ = "tinyproxy did not start: " + ReadFile(folder_ / "output.log") + ReadFile(folder_ / "tinyproxy.log");
            process_.Stop();
        }
    }
}

TestProxy::~TestProxy() {
    process_.Stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Counts over the whole log, so a test compares the number before and after a transfer. Without a
// log yet the count is 0.
int TestProxy::TunnelsOpened() const {
    std::istringstream log(ReadFile(folder_ / "tinyproxy.log"));
    int count = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find("Established connection to host") != std::string::npos) ++count;
    return count;
}

}  // namespace testing_support
