// The bound on a whole transfer, against a real nginx that answers 200 and then sends one byte every
// half second (fast enough for the low-speed limit): each kind of fetch ends at its own bound with the
// internet error of a failed transfer; a download of a known size gets the time its size needs. And
// the low-speed limit beside it: a server that sends a byte every three seconds is cut off at it,
// whatever time the bound would still give.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include "common/data/exception_ext.h"
#include "common/system/registry.h"
#include "devcenter/updates/online/file_download.h"
#include "devcenter/updates/online/http_client.h"
#include "devcenter/updates/online/http_fetch.h"
#include "devcenter/updates/online/internet_exception.h"
#include "testing/devcenter/online_test_fixture.h"
#include "testing/eventually.h"

namespace {

using online_testing::OnlineTest;

// Kills the server when a fetch has not ended after a minute, so that a transfer without a bound of its
// own fails the test instead of holding it for the server's five minutes.
class ServerWatchdog {
public:
    explicit ServerWatchdog(testing_support::TestWebServer& server)
        : thread_([this, &server](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any woken;
              std::unique_lock lock(mutex);
              woken.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
              if (!stop.stop_requested()) {
                  fired_ = true;
                  server.Kill();
              }
          }) {}
    bool Fired() const { return fired_; }

private:
    std::atomic<bool> fired_{false};
    std::jthread thread_;
};

struct QuietPage : DownloadPage {
    std::vector<DWORD> errors;
    std::vector<std::string> texts;
    std::uint64_t bytes = 0;
    void ShowProgress(std::uint64_t done, std::uint64_t, std::uint64_t) override { bytes = done; }
    void PumpMessages() override {}
    bool IsCancelled() override { return false; }
    void ClearCancel() override {}
    int ShowError(DWORD code, const std::string& text) override {
        errors.push_back(code);
        texts.push_back(text);
        return IDCANCEL;
    }
    void UseBrowser() override {}
};

// What a fetch into memory ended with: "ok", "#<internet error> <its text>" or "<code> <text>".
std::string MemoryFetch(const std::string& url, HttpTransfer kind) {
    CMemBlock block;
    try {
        TransferFileRaw(url, block, kind);
        return "ok";
    } catch (const CInternetException& e) {
        return "#" + std::to_string(e.GetError()) + " " + e.GetErrorMessage();
    } catch (const CExceptionExt& e) {
        return std::to_string(e.GetCode()) + " " + e.GetText();
    }
}

// What the update list's fetch ended with: "ok" or "#<code> <text>" for the error dialog.
std::string ListFetch(const std::string& url) {
    online_testing::ScriptedCredentialDialog dialog;
    CMemBlock block;
    std::string text;
    DWORD code = 0;
    const BOOL done = HttpGetWithCredentials(url, block, text, code, dialog);
    return done ? std::string("ok") : "#" + std::to_string(code) + " " + text;
}

// What a package's download of the expected size ended with: "ok" or "#<code> <text>" of the one
// error it showed.
std::string PackageFetch(const std::string& url, std::uint64_t expectedSize) {
    QuietPage page;
    const BOOL done = GetFile(kPackageDownload, page, nullptr, url, "C:\\update.vrnx", expectedSize);
    if (done) return "ok";
    return page.errors.size() == 1 ? "#" + std::to_string(page.errors[0]) + " " + page.texts[0] : std::string("no single error");
}

class TransferBoundTest : public OnlineTest {
protected:
    void SetUp() override {
        OnlineTest::SetUp();
        std::filesystem::create_directories(root() / "c");
        // Two seconds for each kind, as a privileged user sets them for the machine.
        CRegistry machine(HKEY_LOCAL_MACHINE);
        const DWORD seconds = 2;
        for (const char* value : {kCallingHomeTimeoutValue, kUpdateListTimeoutValue, kDownloadTimeoutValue})
            ASSERT_TRUE(machine.WriteDword(kInternetSettingsKey, value, &seconds));
    }
};

TEST_F(TransferBoundTest, EveryKindOfFetchFromADrippingServerEndsAtItsBound) {
    const std::string drip = Url("/drip/");
    struct Case {
        const char* what;
        std::function<std::string()> fetch;
        int boundSeconds;
    };
    const std::vector<Case> cases = {
        {"the calling-home page", [&] { return MemoryFetch(drip + "ch/index.php?su=4.2.7", HttpTransfer::CallingHome); }, 2},
        {"versions.dat", [&] { return ListFetch(drip + "component_updates/versions.dat"); }, 2},
        // 4 KiB: a second more at the slowest rate, more than the drip sends in that time.
        {"a package", [&] { return PackageFetch(drip + "pkg/update.vrnx", 4096); }, 3},
        {"a package's signature", [&] { return MemoryFetch(drip + "pkg/update.vrnx.sig", HttpTransfer::Download); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerWatchdog watchdog(server_);
        // ERROR_INTERNET_TIMEOUT, as a transfer that stalls, told as the bound it ran out of. The
        // run is repeated: libcurl tells this time-out as it tells the others, and its reported
        // time of the transfer may end just before the bound.
        const std::string told = "#12002 The transfer did not end within " + std::to_string(c.boundSeconds) + " s.";
        for (int run = 0; run < 2; ++run) {
            const testing_support::Stopwatch watch;
            EXPECT_EQ(c.fetch(), told) << run;
            // At the bound: not before it (a second's leeway for libcurl's own count), nor long after.
            EXPECT_GE(watch.Ms(), c.boundSeconds * 1000 - 1000) << run;
            EXPECT_LE(watch.Ms(), c.boundSeconds * 1000 + testing_support::kBoundMargin.count()) << run;
        }
        ASSERT_FALSE(watchdog.Fired()) << "the fetch ran on until the server was killed";
    }
}

TEST_F(TransferBoundTest, ADownloadGetsTheTimeItsSizeNeeds) {
    // 4 MiB at the slow path's 1 MB a second: longer than the two seconds of a fetch of unknown size,
    // well within those two seconds plus the size at 256 KiB a second.
    HttpLimits limits = GetHttpLimits();
    limits.downloadSlowestBytesPerSecond = 256 * 1024;
    SetHttpLimits(limits);
    const std::string bytes(4u << 20, 'k');
    server_.WriteDocument("pkg/big.vrnx", bytes);
    ServerWatchdog watchdog(server_);
    QuietPage page;
    testing_support::Stopwatch watch;
    EXPECT_TRUE(GetFile(kPackageDownload, page, nullptr, Url("/slow/pkg/big.vrnx"), "C:\\big.vrnx", bytes.size()));
    EXPECT_GT(watch.Ms(), 2000) << "the download needed more than the two seconds of a fetch of unknown size";
    EXPECT_LE(watch.Ms(), TransferBoundMs(HttpTransfer::Download, bytes.size()) + testing_support::kBoundMargin.count());
    EXPECT_TRUE(page.errors.empty());
    EXPECT_EQ(page.bytes, bytes.size());
    watch.Restart();
    EXPECT_EQ(MemoryFetch(Url("/slow/pkg/big.vrnx"), HttpTransfer::Download), "#12002 The transfer did not end within 2 s.");
    EXPECT_LE(watch.Ms(), 2000 + testing_support::kBoundMargin.count());
}

// A server that is never quiet for the window but sends far less than a byte a second: every kind of
// fetch ends at the low-speed limit with its own code and text, long before its bound (calling home's
// 120 s, a large download's many hours), which the watchdog would otherwise show.
class LowSpeedLimitTest : public OnlineTest {};

TEST_F(LowSpeedLimitTest, EveryKindOfFetchFromASparselyDrippingServerEndsAtItsLimit) {
    // Six seconds: twice the server's pause between bytes, so that it never stalls for a window.
    HttpLimits limits = GetHttpLimits();
    limits.lowSpeedSeconds = 6;
    SetHttpLimits(limits);
    const std::string drip = Url("/sparse-drip/");
    const struct {
        const char* what;
        std::function<std::string()> fetch;
    } cases[] = {
        {"the calling-home page", [&] { return MemoryFetch(drip + "ch/index.php?su=4.2.7", HttpTransfer::CallingHome); }},
        {"versions.dat", [&] { return ListFetch(drip + "component_updates/versions.dat"); }},
        {"a package of 1 GiB", [&] { return PackageFetch(drip + "pkg/update.vrnx", 1ull << 30); }},
    };
    ASSERT_GT(TransferBoundMs(HttpTransfer::Download, 1ull << 30), 3600 * 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerWatchdog watchdog(server_);
        EXPECT_EQ(c.fetch(), "#12017 The server sent less than 6 bytes in 6 s.");
        ASSERT_FALSE(watchdog.Fired()) << "the fetch ran on until the server was killed";
    }
}

}  // namespace
