// A 50 MB download from a real nginx on this machine over HTTPS: the device manager's GetFile (with
// its progress and message pumping per piece, into a file of the root) against the curl tool
// fetching the same file from the same server into a file, in the same run. Prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/ratio_reporter.h"
#include "devcenter/updates/online/file_download.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"
#include "testing/web_server.h"

namespace {

// 50 * 1,048,576 = 52,428,800 bytes, which still fits the 32-bit unsigned shift before it is
// widened.
constexpr std::uint64_t kFileSize = 50u << 20;
// Points at main's local server and doesn't own it. Set before the benchmarks run, since the
// registered functions receive nothing but their state.
testing_support::TestWebServer* g_server = nullptr;
std::filesystem::path g_curlTarget;

// Stands in for the user's page: no window, never cancelled, and every error answered with
// IDCANCEL, so nothing waits for a person during a run.
struct QuietPage : DownloadPage {
    void ShowProgress(std::uint64_t bytes, std::uint64_t expected, std::uint64_t) override {
        // The position is worked out and its result kept alive, so the compiler can't drop this
        // per-piece work from the measured download.
        benchmark::DoNotOptimize(PackageProgressPosition(bytes, expected));
    }
    void PumpMessages() override {}
    bool IsCancelled() override { return false; }
    void ClearCancel() override {}
    int ShowError(DWORD, const std::string&) override { return IDCANCEL; }
    void UseBrowser() override {}
};

void GetFileFromServer(benchmark::State& state) {
    QuietPage page;
    for (auto _ : state) {
        if (!GetFile(kPackageDownload, page, nullptr, g_server->HttpsBase() + "/big.bin", "C:\\big.bin", kFileSize))
            state.SkipWithError("GetFile failed");
    }
}

void CurlToolFromServer(benchmark::State& state) {
    for (auto _ : state) {
        // A new process per iteration, so curl's start, its TLS handshake and its exit all belong
        // to the measured work.
        testing_support::ServerProcess curl;
        curl.Start({"curl", "-sS", "--cacert", g_server->Authority().caFile.string(), "-o", g_curlTarget.string(),
                    g_server->HttpsBase() + "/big.bin"},
                   g_curlTarget.parent_path() / "curl.log");
        if (curl.WaitForExit(std::chrono::seconds(60)) != 0) state.SkipWithError("curl failed");
    }
}

BENCHMARK(GetFileFromServer)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(CurlToolFromServer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedRoot root;
    // curl honours these four variables; a proxy set in the caller's environment could otherwise
    // stand between it and the local server.
    testing_support::ScopedEnv noProxy("https_proxy", nullptr), noProxyUpper("HTTPS_PROXY", nullptr),
        noAll("all_proxy", nullptr), noAllUpper("ALL_PROXY", nullptr);
    std::filesystem::create_directories(root.path() / "c");
    // Declared after the root, so it is destroyed before the root is.
    testing_support::TestWebServer server;
    if (!server.Ok() || !server.TrustInRoot()) {
        std::fprintf(stderr, "the web server cannot start: %s\n", server.Problem().c_str());
        return 1;
    }
    g_server = &server;
    g_curlTarget = root.path() / "curl-big.bin";
    std::string bytes(kFileSize, '\0');
    // The i / 4096 term shifts the pattern from block to block: byte 0 is 0, byte 4096 is 1 (4096
    // * 131 is a multiple of 256).
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
    server.WriteDocument("big.bin", bytes);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Both names must stay equal to the functions registered above.
    reporter.PrintRatio("GetFile of 50 MB / curl tool, same server", "GetFileFromServer", "CurlToolFromServer", 1.2);
    return bench::ExitCode();
}
