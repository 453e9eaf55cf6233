// One HTTP GET of the device manager over libcurl: TLS with certificate and host name checks always
// on (the system's authorities, plus those a setting of the machine names), the proxy of the usual
// proxy variables, timeouts on connecting, a low-speed limit and a bound on the whole transfer, redirects
// only to HTTPS and credentials only for the server or proxy they are set for. The answer's status is
// the caller's to judge; a failure below HTTP is a CInternetException. Not the status loop
// (http_fetch.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The setting of the machine (HKEY_LOCAL_MACHINE, privileged users only) that names a file of PEM
// certificates of authorities trusted besides the system's, as a Windows path; the file must belong
// to root or the root folder's owner and be writable by nobody else.
inline constexpr char kInternetSettingsKey[] = "Software\\VARNOX\\Kavira Base Components\\Internet";
inline constexpr char kTrustedAuthoritiesValue[] = "TrustedAuthorities";

// What a transfer fetches: each kind has a bound on its whole time (connecting, the answer and the
// body), so that a server that keeps a transfer just above the low-speed limit cannot keep the run
// (and its run mutex) for good.
enum class HttpTransfer {
    CallingHome,  // the calling-home page
    UpdateList,   // versions.dat
    Download,     // a package or component file, and its signature
};

// The machine's settings of the bounds, in seconds, under kInternetSettingsKey (DWORD values; missing
// or 0: the limits' own). A download's bound grows with its expected size.
inline constexpr char kCallingHomeTimeoutValue[] = "CallingHomeTimeout";
inline constexpr char kUpdateListTimeoutValue[] = "UpdateListTimeout";
inline constexpr char kDownloadTimeoutValue[] = "DownloadTimeout";

struct HttpLimits {
    long connectTimeoutMs = 30000;
    // The low-speed limit: a request that moves less than lowSpeedBytesPerSecond times
    // lowSpeedSeconds bytes in lowSpeedSeconds ends (waiting for the answer included; the window
    // starts again whenever that much has moved). Nothing at all in the window is
    // ERROR_INTERNET_TIMEOUT, the server not answering; some bytes but too few is
    // ERROR_INTERNET_OPERATION_CANCELLED, a transfer ended for its speed, told apart from the whole
    // transfer's bound.
    long lowSpeedSeconds = 60;
    std::uint64_t lowSpeedBytesPerSecond = 1;
    // The largest body read into memory (the update list, a calling-home page).
    std::size_t memoryBodyCap = 16u << 20;
    // The whole time of one request of each kind. A download may take this long plus its size at the
    // slowest rate still waited for; one of an unknown size (a signature) this long.
    long callingHomeSeconds = 120;
    long updateListSeconds = 300;
    long downloadSeconds = 300;
    std::uint64_t downloadSlowestBytesPerSecond = 4096;
};
HttpLimits GetHttpLimits();
// Tests shorten the waits; the program keeps the defaults.
void SetHttpLimits(const HttpLimits& limits);

// The bound on one request of the kind, in milliseconds (expectedSize 0: unknown).
long TransferBoundMs(HttpTransfer kind, std::uint64_t expectedSize = 0);

struct HttpCredentials {
    std::string user;
    std::string password;
};

class CHttpGet {
public:
    // Receives the body of a 200 answer piece by piece; false stops the transfer.
    using BodySink = std::function<bool(const char* bytes, std::size_t count)>;

    // Throws CInternetException for an address that is not http or https or cannot be parsed. Each
    // Send is bounded by the kind's time (TransferBoundMs); running out of it is ERROR_INTERNET_TIMEOUT.
    CHttpGet(const std::string& url, HttpTransfer kind, std::uint64_t expectedSize = 0);
    ~CHttpGet();
    CHttpGet(const CHttpGet&) = delete;
    CHttpGet& operator=(const CHttpGet&) = delete;

    bool IsHttps() const { return m_https; }
    // "https://host:port" of the server, and of the proxy the request goes through (empty: none).
    const std::string& ServerTarget() const { return m_serverTarget; }
    const std::string& ProxyTarget() const { return m_proxyTarget; }

    // Used for this server only (never sent on to a host a redirect names), and the proxy's.
    void SetServerCredentials(const HttpCredentials& credentials);
    void SetProxyCredentials(const HttpCredentials& credentials);

    // Sends the request and reads the answer; returns the final status (a proxy's refusal of the
    // tunnel counts as its status). The body of a 200 goes to the sink, other bodies are dropped.
    // When the sink stops the transfer, StoppedBySink() tells so and the status is returned.
    long Send(const BodySink& sink);
    bool StoppedBySink() const { return m_stoppedBySink; }

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    bool m_https = false;
    std::string m_serverTarget;
    std::string m_proxyTarget;
    bool m_stoppedBySink = false;
    long m_boundMs = 0;
};

// The proxy the usual variables name for the address (https_proxy or HTTPS_PROXY, http_proxy,
// then all_proxy or ALL_PROXY; none for a host that no_proxy or NO_PROXY lists); empty for none.
std::string ProxyForUrl(const std::string& scheme, const std::string& host);
