// The system host under load while a reader comes and goes: simulated USB readers served by the
// reader driver inside the host, CT-API programs of their own processes busy on all readers but
// one, and that one plugged and unplugged again and again. Each unplug's work runs on whichever of
// the host's worker threads is free; what it leaves behind must not grow with the unplugs: the
// host's connections to the registry store (its open files of registry.db) and its memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/client/host/syshost_admin.h"
#include "testing/child_process.h"
#include "testing/sim_usb_root.h"
#include "testing/temp_root.h"
#include "tests/integration/rdrlink_test_support.h"

namespace {

using rdrlink_test::ReadFile;
using rdrlink_test::WaitForFile;
using testing_support::ChildProcess;

constexpr int kPortUsb1 = 52;
// Readers with a client each (a CT-API client has its reader to itself); the next reader plugged
// is the one that comes and goes.
constexpr int kBusyReaders = 3;
// Before the cycles that count: the simulator keeps what each of the last 32 readers to leave had
// (up to 256 kB each), which fills up over the first 32 unplugs and then stays.
constexpr int kWarmUpCycles = 40;
constexpr int kCycles = 50;
// What the host's anonymous memory may still move over the second half of the counted cycles: the
// allocator's own ups and downs (32 kB at most here) and, on a loaded machine, a one-off step of up
// to 340 kB seen when the host's pools start a thread beyond their former number (its stack and its
// allocator arena). A growth that comes with the unplugs goes past it: one more connection to the
// store that stays costs the host 150 to 540 kB (its schema, statements and page cache), and the
// fault this test was written for added one at every other unplug.
constexpr long kMemoryMarginKb = 512;

// The host's open files of the registry store (the database, its write-ahead log and its shared
// memory file): each connection of the host holds the first two of its own.
int RegistryFiles(std::uint32_t pid, const std::filesystem::path& root) {
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
        if (!linkError && target.parent_path() == root &&
            target.filename().string().rfind("registry.db", 0) == 0)
            ++count;
    }
    return count;
}

// The host's anonymous resident memory in kB (its heap, the threads' stacks): what it allocated. The
// pages of its program and libraries that a first use of some code brings in are not counted.
long AnonymousKb(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long kb = 0;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) kb = std::atol(line.c_str() + 8);
    return kb;
}

constexpr DWORD kStillActive = 259;

struct Sample {
    int files;
    long kb;
};

std::string Table(const std::vector<Sample>& samples) {
    std::ostringstream text;
    for (std::size_t i = 0; i < samples.size(); ++i)
        text << "  after unplug " << i + 1 << ": " << samples[i].files << " store files, " << samples[i].kb
             << " kB anonymous\n";
    return text.str();
}

class HostUnderUnplugs : public testing_support::TempRootTest {
protected:
    testing_support::SimUsbRoot sim_;
};

TEST_F(HostUnderUnplugs,
       AReaderThatComesAndGoesWhileOthersServeClientsLeavesTheHostsStoreFilesAndMemoryFlat) {
    ASSERT_TRUE(sim_.Start()) << sim_.Error();
    for (int i = 0; i < kBusyReaders; ++i) ASSERT_TRUE(sim_.Plug("vinta")) << sim_.Error();
    const std::uint32_t host = platform::client::HostProcessId();
    ASSERT_NE(host, 0u);
    // Two cycles before the load: the host's first use of what a plug and an unplug need.
    for (int i = 0; i < 2; ++i) {
        auto reader = sim_.Plug("vinta");
        ASSERT_TRUE(reader) << sim_.Error();
        ASSERT_TRUE(sim_.Unplug(*reader)) << sim_.Error();
    }
    const int filesBefore = RegistryFiles(host, root());

    std::vector<std::unique_ptr<ChildProcess>> clients;
    std::vector<std::filesystem::path> holds;
    for (int reader = 0; reader < kBusyReaders; ++reader) {
        holds.push_back(root() / ("client" + std::to_string(reader)));
        clients.push_back(std::make_unique<ChildProcess>(
            "rdrlink_session_helper",
            std::vector<std::string>{"load", std::to_string(kPortUsb1 + reader), holds.back().string(),
                                     holds.back().string() + ".log"}));
    }
    for (const auto& hold : holds)
        ASSERT_TRUE(WaitForFile(hold.string() + ".open")) << ReadFile(hold.string() + ".log");

    std::vector<Sample> samples;  // after each unplug, the warm-up's included
    for (int cycle = 1; cycle <= kWarmUpCycles + kCycles; ++cycle) {
        auto reader = sim_.Plug("vinta");
        ASSERT_TRUE(reader) << "cycle " << cycle << ": " << sim_.Error();
        ASSERT_TRUE(sim_.Unplug(*reader)) << "cycle " << cycle << ": " << sim_.Error();
        samples.push_back({RegistryFiles(host, root()), AnonymousKb(host)});
    }
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(clients[i]->Wait(0), kStillActive) << "client " << i << " ended under the load\n"
                                                     << ReadFile(holds[i].string() + ".log");
    for (auto& client : clients) client->Kill();

    // The store files exactly where they were before the load, after every unplug: each unplug's
    // work found the connections the host had. The memory over the second half of the counted
    // cycles within the margin.
    const std::string table = Table(samples);
    const int files = static_cast<int>(std::count_if(
        samples.begin(), samples.end(), [&](const Sample& s) { return s.files == filesBefore; }));
    EXPECT_EQ(files, kWarmUpCycles + kCycles) << filesBefore << " store files before the load\n" << table;
    const long middle = samples[kWarmUpCycles + kCycles / 2 - 1].kb;
    long highest = 0;
    for (int i = kWarmUpCycles + kCycles / 2; i < kWarmUpCycles + kCycles; ++i)
        highest = std::max(highest, samples[i].kb);
    EXPECT_LE(highest - middle, kMemoryMarginKb) << table;
}

}  // namespace
