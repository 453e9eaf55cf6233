// Test helpers: a real web server (nginx) serving HTTPS on 127.0.0.1 with a certificate of a test
// authority made for this run (openssl), and a real proxy (tinyproxy) that asks for basic
// authentication. Each runs on a free port in a folder of its own, is started by the constructor
// and stopped (with everything it started) by the destructor. When one cannot start, Ok() is false
// and Problem() says why: the test fails with that, these are no optional extras.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A program started in a process group of its own, its output in a file.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::filesystem::path& outputFile);
    // True when the port accepts connections within the bound; false when the process ended first.
    bool WaitForPort(int port);
    bool Running();
    // Waits for the end of the process (a tool that ends by itself); its exit code, or -1 when it
    // was still running after the bound (it is then ended).
    int WaitForExit(std::chrono::milliseconds bound);
    // Ends the whole group: politely, then by force; waits for the leader.
    void Stop();
    // Ends the whole group at once (a server that dies mid-transfer).
    void Kill();

private:
    pid_t pid_ = -1;
};

// A free TCP port of 127.0.0.1 at the moment of asking.
int FreeLocalPort();

// A test certificate authority and a server certificate that it issued, made with the openssl tool:
// for 127.0.0.1 and localhost, or for `serverName` alone when one is given.
struct TestAuthority {
    std::filesystem::path caFile;      // PEM
    std::filesystem::path serverCert;  // PEM
    std::filesystem::path serverKey;
    bool Make(const std::filesystem::path& folder, const std::string& name, std::string& problem,
              const std::string& serverName = {});
};

class TestWebServer {
public:
    // `serverName`: the one name its certificate is for (a server that shows a certificate for another
    // name than the one it is reached by); empty: 127.0.0.1 and localhost.
    explicit TestWebServer(const std::string& serverName = {});
    ~TestWebServer();
    TestWebServer(const TestWebServer&) = delete;
    TestWebServer& operator=(const TestWebServer&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Problem() const { return problem_; }

    // "https://127.0.0.1:<port>" and the same documents over plain HTTP.
    std::string HttpsBase() const;
    std::string HttpBase() const;
    int HttpsPort() const { return httpsPort_; }
    const std::filesystem::path& DocumentRoot() const { return documentRoot_; }
    const TestAuthority& Authority() const { return authority_; }
    // "/refuses-long-requests" answers 414, as a server does whose limit a request line passes; the
    // server itself takes request lines of what the calling-home contract sends.
    // Everything under "/drip/" answers 200 at once and then sends its body one byte every half second,
    // for five minutes: a server that keeps a transfer just above any stall limit. "/sparse-drip/"
    // sends one byte at once and then one every three seconds: never quiet for long, yet far below a
    // byte a second.
    // User and password of the "/auth/" folder, which answers 401 without them.
    static constexpr const char* kUser = "updater";
    static constexpr const char* kPassword = "s3cret pass";

    // Trusts this server's authority in the current root (KAVIRA_ROOT): the CA file is copied into
    // the root and named by the machine's setting.
    bool TrustInRoot() const;

    // The request lines ("GET /path?query HTTP/1.1") of the access log so far. The server logs a
    // request after its answer went out: WaitForRequests waits (bounded) until `count` are there.
    std::vector<std::string> RequestLines() const;
    std::vector<std::string> WaitForRequests(std::size_t count) const;

    // Writes a document (folders made on the way).
    void WriteDocument(const std::string& relativePath, const std::string& bytes) const;

    // Stops the server at once, and starts it again on the same ports.
    void Kill();
    bool Restart();
    // The rate of the "/slow/" path (the documents again, sent at most this fast; "1m" at first;
    // empty: no limit), from the next start on.
    void SetSlowRate(const std::string& rate) const;

private:
    bool StartServer();

    std::filesystem::path folder_;
    std::filesystem::path documentRoot_;
    TestAuthority authority_;
    ServerProcess process_;
    int httpsPort_ = 0;
    int httpPort_ = 0;
    bool ok_ = false;
    std::string problem_;
};

class TestProxy {
public:
    TestProxy();
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Problem() const { return problem_; }
    // "http://127.0.0.1:<port>"
    std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    static constexpr const char* kUser = "proxyuser";
    static constexpr const char* kPassword = "proxypass";
    // The number of tunnels the proxy opened so far (lines of its log).
    int TunnelsOpened() const;

private:
    std::filesystem::path folder_;
    ServerProcess process_;
    int port_ = 0;
    bool ok_ = false;
    std::string problem_;
};

}  // namespace testing_support
