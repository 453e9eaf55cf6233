#include "devcenter/updates/online/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <sstream>

#include "common/system/registry.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/online/internet_errors.h"
#include "devcenter/updates/online/internet_exception.h"
#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/base/root_files.h"

namespace {

std::mutex gLimitsLock;
HttpLimits gLimits;

// Bodies of answers other than 200 are dropped; one larger than this ends the transfer.
constexpr std::size_t kDroppedBodyCap = 1u << 20;
constexpr long kReadBufferSize = 128 * 1024;

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Variable(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        if (name == nullptr) continue;
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

bool HostListed(const std::string& list, const std::string& host) {
    std::stringstream entries(list);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        entry = platform::ToLowerCase(entry);
        if (entry.front() == '.') entry.erase(0, 1);
        if (host == entry) return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// "scheme://host:port" of an address, as credentials are bound to it.
bool TargetOf(const std::string& url, const char* defaultScheme, std::string& scheme, std::string& host,
              std::string& target) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    bool ok = false;
    const unsigned flags = defaultScheme != nullptr ? CURLU_DEFAULT_SCHEME : 0;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK) {
        char* s = nullptr;
        char* h = nullptr;
        char* p = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            scheme = platform::ToLowerCase(s);
            host = platform::ToLowerCase(h);
            target = scheme + "://" + host + ":" + p;
            ok = true;
        }
        curl_free(s);
        curl_free(h);
        curl_free(p);
    }
    curl_url_cleanup(parsed);
    return ok;
}

// The authorities the machine's setting adds: the file's PEM text, or empty (with `why` when the
// setting names a file that is not used).
std::string ConfiguredAuthorities(std::string& why) {
    std::string windowsPath;
    if (!CRegistry(HKEY_LOCAL_MACHINE).ReadString(kInternetSettingsKey, kTrustedAuthoritiesValue, windowsPath) ||
        windowsPath.empty())
        return {};
    const auto path = platform::MapWindowsPath(windowsPath);
    if (!path) {
        why = "the trusted authorities " + windowsPath + " are not a file of this machine";
        return {};
    }
    platform::TrustedOpen how;
    how.flags = O_RDONLY;
    std::string reason;
    platform::UniqueFd fd =
        platform::OpenTrustedFile(path->parent_path(), path->filename().c_str(), how, reason);
    if (!fd) {
        why = "the trusted authorities " + windowsPath + " are not used: " + (reason.empty() ? "cannot be read" : reason);
        return {};
    }
    std::string text;
    char buffer[8192];
    for (ssize_t got; (got = ::read(fd.Get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// A failure's text in the program's language, or in English where its language file has none; its
// "%s" take the values in turn.
std::string InetText(const char* key, const char* english, std::initializer_list<std::string> values = {}) {
    std::string text = LanguageTextOrKey(key);
    if (text.empty() || text == key) text = english;
    std::size_t from = 0;
    for (const std::string& value : values) {
        const auto at = text.find("%s", from);
        if (at == std::string::npos) break;
        text.replace(at, 2, value);
        from = at + value.size();
    }
    return text;
}

// The user gets the failure's text in the program's language and its number; the transfer
// library's own words, English whatever the language, are not shown.
// Whether a failed certificate check failed on the server's name. OpenSSL reports a name it checked as
// its result 62 (64 for an address); libcurl checks the name itself with OpenSSL 3, reports its own
// result 1 then, and tells the mismatch only in its error text.
bool CertificateNameMismatch(long result, const char* errorText) {
    if (result == 62 || result == 64) return true;
    const std::string text = errorText != nullptr ? errorText : "";
    return text.find("no alternative certificate subject name matches") != std::string::npos ||
           text.find("does not match target host name") != std::string::npos;
}

[[noreturn]] void ThrowTransferError(CURLcode code, CURL* curl, const std::string& trustNote, const char* errorText) {
    DWORD error = ERROR_INTERNET_INTERNAL_ERROR;
    std::string text;
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            error = ERROR_INTERNET_CANNOT_CONNECT;
            text = InetText("ERR_INET_CANNOT_CONNECT", "The connection to the server could not be made.");
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            error = ERROR_INTERNET_NAME_NOT_RESOLVED;
            text = InetText("ERR_INET_NAME_NOT_RESOLVED", "The server name could not be resolved.");
            break;
        case CURLE_OPERATION_TIMEDOUT:
            error = ERROR_INTERNET_TIMEOUT;
            text = InetText("ERR_INET_TIMEOUT", "The server did not answer in time.");
            break;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long result = 0;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
            // OpenSSL's verification results: 9/10 not yet or no longer valid.
            if (CertificateNameMismatch(result, errorText)) {
                error = ERROR_INTERNET_SEC_CERT_CN_INVALID;
                text = InetText("ERR_INET_CERT_CN_INVALID", "The server's certificate is not for this server name.");
            } else if (result == 9 || result == 10) {
                error = ERROR_INTERNET_SEC_CERT_DATE_INVALID;
                text = InetText("ERR_INET_CERT_DATE_INVALID", "The server's certificate is not valid at this time.");
            } else {
                error = ERROR_INTERNET_INVALID_CA;
                text = InetText("ERR_INET_INVALID_CA", "The server's certificate is not issued by a trusted authority.");
            }
            break;
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            error = ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
            text = InetText("ERR_INET_SECURE_CHANNEL", "No secure connection to the server could be made.");
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The address itself was checked before: only a redirect can name another scheme.
            error = ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
            text = InetText("ERR_INET_REDIRECT_NOT_HTTPS", "The server redirected the request to an address that is not HTTPS.");
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            error = ERROR_HTTP_REDIRECT_FAILED;
            text = InetText("ERR_INET_TOO_MANY_REDIRECTS", "The server redirected the request too often.");
            break;
        case CURLE_URL_MALFORMAT:
            error = ERROR_INTERNET_INVALID_URL;
            text = InetText("ERR_INET_ADDRESS_INVALID", "The address is not valid.");
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
            error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            text = InetText("ERR_INET_ANSWER_INVALID", "The server's answer is not valid.");
            break;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            error = ERROR_INTERNET_CONNECTION_ABORTED;
            text = InetText("ERR_INET_CONNECTION_ABORTED", "The connection to the server ended during the transfer.");
            break;
        case CURLE_WRITE_ERROR:
            error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            text = InetText("ERR_INET_ANSWER_TOO_LARGE", "The server's answer was too large.");
            break;
        default:
            text = InetText("ERR_INET_TRANSFER_FAILED", "The transfer failed.");
            break;
    }
    if (!trustNote.empty() && error == ERROR_INTERNET_INVALID_CA) text += " " + trustNote + ".";
    throw CInternetException(error, text);
}

}  // namespace

HttpLimits GetHttpLimits() {
    std::lock_guard lock(gLimitsLock);
    return gLimits;
}

long TransferBoundMs(HttpTransfer kind, std::uint64_t expectedSize) {
    const HttpLimits limits = GetHttpLimits();
    const char* setting = kDownloadTimeoutValue;
    long seconds = limits.downloadSeconds;
    if (kind == HttpTransfer::CallingHome) {
        setting = kCallingHomeTimeoutValue;
        seconds = limits.callingHomeSeconds;
    } else if (kind == HttpTransfer::UpdateList) {
        setting = kUpdateListTimeoutValue;
        seconds = limits.updateListSeconds;
    }
    DWORD configured = 0;
    if (CRegistry(HKEY_LOCAL_MACHINE).ReadDword(kInternetSettingsKey, setting, configured) && configured != 0)
        seconds = static_cast<long>(std::min<DWORD>(configured, 24 * 3600));
    std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000;
    if (kind == HttpTransfer::Download && limits.downloadSlowestBytesPerSecond != 0)
        ms += expectedSize * 1000 / limits.downloadSlowestBytesPerSecond;
    // libcurl takes a long; a day and a half is the most any download is given.
    return static_cast<long>(std::min<std::uint64_t>(ms, 36ull * 3600 * 1000));
}

void SetHttpLimits(const HttpLimits& limits) {
    std::lock_guard lock(gLimitsLock);
    gLimits = limits;
}

std::string ProxyForUrl(const std::string& scheme, const std::string& host) {
    if (HostListed(Variable("no_proxy", "NO_PROXY"), host)) return {};
    // Like every HTTP client, the upper-case HTTP_PROXY is not read (a web server's CGI sets it
    // from a request header).
    std::string proxy = scheme == "https" ? Variable("https_proxy", "HTTPS_PROXY") : Variable("http_proxy", nullptr);
    if (proxy.empty()) proxy = Variable("all_proxy", "ALL_PROXY");
    return proxy;
}

struct CHttpGet::Handle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string authorities;  // PEM text kept while the handle uses it
    std::string trustNote;
    const BodySink* sink = nullptr;
    std::size_t dropped = 0;
    bool stopped = false;
    // The time-outs other than the whole transfer's bound, told apart from it by their kind: the
    // low-speed limit is kept here (libcurl reports its own as it reports the bound), and the
    // connect phase of a request is over once its request was about to be sent.
    long connectTimeoutMs = 0;
    std::chrono::seconds lowSpeedWindow{0};
    curl_off_t lowSpeedBytes = 1;  // what each window must move
    // Where the current window started: its time and the bytes moved by then.
    std::chrono::steady_clock::time_point windowStart;
    curl_off_t windowBytes = 0;
    enum class SlowEnd { None, Stalled, TooSlow } slowEnd = SlowEnd::None;
    long requestHop = -1;  // the redirect count when the last request was about to be sent
    char errorText[CURL_ERROR_SIZE] = {};  // libcurl's words on a failure, read only to tell failures apart
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
        if (headers != nullptr) curl_slist_free_all(headers);
    }

    static std::size_t OnBody(char* bytes, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Handle*>(user);
        const std::size_t length = size * count;
        long status = 0;
        curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            self->dropped += length;
            return self->dropped > kDroppedBodyCap ? CURL_WRITEFUNC_ERROR : length;
        }
        if (!(*self->sink)(bytes, length)) {
            self->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }

    // The low-speed limit counts from the request on (the connect phase has its own time-out), on
    // the steady clock as libcurl's time-outs do: a window ends well once it moved its bytes, and the
    // next one starts then; one that runs out before ends the transfer.
    static int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* self = static_cast<Handle*>(user);
        const auto now = std::chrono::steady_clock::now();
        long redirects = 0;
        curl_easy_getinfo(self->curl, CURLINFO_REDIRECT_COUNT, &redirects);
        const curl_off_t moved = downloaded + uploaded;
        if (self->requestHop != redirects || moved < self->windowBytes || moved - self->windowBytes >= self->lowSpeedBytes) {
            self->windowStart = now;
            self->windowBytes = moved;
            return 0;
        }
        if (now - self->windowStart < self->lowSpeedWindow) return 0;
        self->slowEnd = moved == self->windowBytes ? SlowEnd::Stalled : SlowEnd::TooSlow;
        return 1;
    }

    static int OnRequest(void* user, char*, char*, int, int) {
        auto* self = static_cast<Handle*>(user);
        long redirects = 0;
        curl_easy_getinfo(self->curl, CURLINFO_REDIRECT_COUNT, &redirects);
        self->requestHop = redirects;
        return CURL_PREREQFUNC_OK;
    }
};

CHttpGet::CHttpGet(const std::string& url, HttpTransfer kind, std::uint64_t expectedSize)
    : m_handle(std::make_unique<Handle>()), m_boundMs(TransferBoundMs(kind, expectedSize)) {
    InitCurlOnce();
    std::string scheme, host;
    if (!TargetOf(url, nullptr, scheme, host, m_serverTarget))
        throw CInternetException(ERROR_INTERNET_INVALID_URL, InetText("ERR_INET_URL_INVALID", "The address %s is not valid.", {url}));
    if (scheme != "https" && scheme != "http")
        throw CInternetException(ERROR_INTERNET_UNRECOGNIZED_SCHEME, InetText("ERR_INET_URL_NOT_WEB", "The address %s is not a web address.", {url}));
    m_https = scheme == "https";
    const std::string proxy = ProxyForUrl(scheme, host);
    if (!proxy.empty()) {
        std::string proxyScheme, proxyHost;
        if (!TargetOf(proxy, "http", proxyScheme, proxyHost, m_proxyTarget))
            throw CInternetException(ERROR_INTERNET_INVALID_URL, InetText("ERR_INET_PROXY_INVALID", "The proxy %s is not valid.", {proxy}));
    }

    Handle& h = *m_handle;
    h.url = url;
    h.curl = curl_easy_init();
    if (h.curl == nullptr) throw CInternetException(ERROR_INTERNET_INTERNAL_ERROR, InetText("ERR_INET_NO_TRANSFER", "No transfer could be prepared."));
    const HttpLimits limits = GetHttpLimits();
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errorText);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // A redirect never leaves HTTPS, and from plain HTTP it may only go to HTTPS.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, m_boundMs);
    h.connectTimeoutMs = limits.connectTimeoutMs;
    h.lowSpeedWindow = std::chrono::seconds(limits.lowSpeedSeconds);
    h.lowSpeedBytes = static_cast<curl_off_t>(
        std::max<std::uint64_t>(1, limits.lowSpeedBytesPerSecond * static_cast<std::uint64_t>(limits.lowSpeedSeconds)));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Handle::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &h);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Handle::OnRequest);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &h);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReadBufferSize);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "devcenter");
    // Always from the server, never from a cache on the way.
    h.headers = curl_slist_append(h.headers, "Cache-Control: no-cache");
    h.headers = curl_slist_append(h.headers, "Pragma: no-cache");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    // The proxy is the one worked out above (so credentials are bound to it), or none at all.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, m_https ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);

    std::string why;
    std::string added = ConfiguredAuthorities(why);
    h.trustNote = why;
    if (!added.empty()) {
        // The blob takes the place of the system's bundle file; the system's authorities stay
        // trusted through its folder of certificates, which is read only for the one looked for.
        char* systemFolder = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CAPATH, &systemFolder) != CURLE_OK || systemFolder == nullptr)
            systemFolder = const_cast<char*>("/etc/ssl/certs");
        curl_easy_setopt(c, CURLOPT_CAPATH, systemFolder);
        h.authorities = std::move(added);
        curl_blob blob{h.authorities.data(), h.authorities.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
}

CHttpGet::~CHttpGet() = default;

void CHttpGet::SetServerCredentials(const HttpCredentials& credentials) {
    CURL* c = m_handle->curl;
    curl_easy_setopt(c, CURLOPT_USERNAME, credentials.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, credentials.password.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    // Not handed on to another host a redirect names.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

void CHttpGet::SetProxyCredentials(const HttpCredentials& credentials) {
    CURL* c = m_handle->curl;
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, credentials.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, credentials.password.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
}

long CHttpGet::Send(const BodySink& sink) {
    Handle& h = *m_handle;
    h.sink = &sink;
    h.dropped = 0;
    h.stopped = false;
    h.slowEnd = Handle::SlowEnd::None;
    h.windowBytes = 0;
    h.windowStart = std::chrono::steady_clock::now();
    h.requestHop = -1;
    h.errorText[0] = '\0';
    m_stoppedBySink = false;
    const CURLcode code = curl_easy_perform(h.curl);
    h.sink = nullptr;
    long status = 0;
    long tunnel = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h.curl, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (h.stopped) {
        m_stoppedBySink = true;
        return status;
    }
    if (code == CURLE_OK) return status;
    // The proxy refused the tunnel: an answer, not a broken line. Whatever asks for credentials
    // there is the proxy (some answer wrong credentials with 401), so it counts as 407.
    if (status == 0 && tunnel >= 300) return tunnel == 401 ? 407 : tunnel;
    // Nothing moved for the low-speed window: the server does not answer.
    if (h.slowEnd == Handle::SlowEnd::Stalled) ThrowTransferError(CURLE_OPERATION_TIMEDOUT, h.curl, h.trustNote, h.errorText);
    // Something, but too little: the transfer is ended here, as one its caller closes.
    if (h.slowEnd == Handle::SlowEnd::TooSlow)
        throw CInternetException(ERROR_INTERNET_OPERATION_CANCELLED,
                                 InetText("ERR_INET_TOO_SLOW", "The server sent less than %s bytes in %s s.",
                                          {std::to_string(h.lowSpeedBytes), std::to_string(h.lowSpeedWindow.count())}));
    // libcurl's time-outs are now the connect phase's and the whole transfer's bound. The connect
    // phase runs out at the smaller of its own time-out and the bound; after it, only the bound can.
    long redirects = 0;
    curl_easy_getinfo(h.curl, CURLINFO_REDIRECT_COUNT, &redirects);
    const bool connecting = h.requestHop != redirects;
    if (code == CURLE_OPERATION_TIMEDOUT && (!connecting || m_boundMs <= h.connectTimeoutMs))
        throw CInternetException(ERROR_INTERNET_TIMEOUT, InetText("ERR_INET_TRANSFER_BOUND", "The transfer did not end within %s s.",
                                                                      {std::to_string((m_boundMs + 999) / 1000)}));
    ThrowTransferError(code, h.curl, h.trustNote, h.errorText);
}
