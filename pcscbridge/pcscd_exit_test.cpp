// pcscd's exit with the bridge loaded, under AddressSanitizer: pcscd's threads may still call into
// the handler while its exit runs, so the handler's slot table and slots outlive them. Runs in the
// sanitizer build, where the handler is instrumented and pcscd gets the sanitizer's runtime first;
// elsewhere, and without root or user namespaces, it says so and skips.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/pcscbridge/kvpcscd_runs.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNoPrivatePcscd = 125;  // kvpcscd's code when neither root nor user namespaces serve

// The sanitizer runtime this test program runs with (empty: none).
std::string SanitizerRuntime() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t at = line.find('/');
        if (at != std::string::npos && line.find("/libasan.so", at) != std::string::npos) return line.substr(at);
    }
    return {};
}

std::string Text(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BridgePcscdExitTest : public testing_support::TempRootTest {
protected:
    std::string Bin(const char* name) const { return (testing_support::ChildProcess::OwnFolder() / name).string(); }
    testing_support::ServedVinta vinta_{root()};
};

// Each run: pcscd starts with the bridge, a program reads the card's answer to reset through it
// (pcscd stops the bridge's status wait in the connection), and pcscd ends, its exit held half a
// second after the libraries' destructors. No run may bring a report: pcscd's polling thread used
// to read the slot table those destructors had freed.
TEST_F(BridgePcscdExitTest, PcscdEndsWithoutASanitizerReportAfterAConnection) {
    const std::string runtime = SanitizerRuntime();
    if (runtime.empty()) GTEST_SKIP() << "not the sanitizer build: the handler is not instrumented here";
    const auto kvpcscd = [&](const std::vector<std::string>& command) {
        const fs::path reports = root() / "sanitizer";
        fs::create_directories(reports);
        std::vector<std::string> full = {Bin("kvpcscd"), "--root", root().string(), "--log",
                                         (root() / "pcscd.log").string(), "--"};
        full.insert(full.end(), command.begin(), command.end());
        // pcscd itself is not instrumented: its own leaks at exit are not the bridge's.
        return pcscbridge::testing::RunCommand(
            full, {}, std::chrono::seconds(120),
            {"LD_PRELOAD=" + runtime + " " + Bin("libkvslowexit.so"), "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:log_path=" + (reports / "report").string()});
    };
    const auto probe = kvpcscd({"true"});
    if (probe.code == kNoPrivatePcscd && probe.output.find("no private pcscd here") != std::string::npos)
        GTEST_SKIP() << probe.output;
    ASSERT_TRUE(vinta_.Start()) << vinta_.Error();
    // The reader is served with its card, so that kvpcscd finds it at start.
    ASSERT_TRUE(vinta_.Connect()) << vinta_.Error();
    vinta_.Disconnect();
    for (int run = 0; run < 6; ++run) {
        const auto result = kvpcscd({"opensc-tool", "-a"});
        EXPECT_EQ(result.code, 0) << result.output << "\n--- pcscd:\n" << Text(root() / "pcscd.log");
        std::string reports;
        for (const auto& report : fs::directory_iterator(root() / "sanitizer"))
            reports += "--- " + report.path().filename().string() + ":\n" + Text(report.path());
        ASSERT_EQ(reports, "") << "run " << run << "\n--- pcscd:\n" << Text(root() / "pcscd.log");
    }
    vinta_.Stop();
}

}  // namespace
