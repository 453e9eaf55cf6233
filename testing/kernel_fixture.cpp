/*
 * Registers drivers and devices in the registry for kernel tests and checks that each test leaves
 * the kernel empty. The fixture registers and loads the KvEcho driver before a test, then unloads
 * it and polls the kernel's object counts until nothing is left or a bound passes. What remains is
 * turned into text, and an empty text means success.
 */
#include "testing/kernel_fixture.h"

#include <chrono>
#include <thread>

#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace testing_support {
namespace {

void SetText(const std::string& path, const char* name, const std::string& value) {
    HKEY key = nullptr;
    // A failed assertion returns from this helper only, so the callers carry on after the failure
    // is recorded.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating null, which REG_SZ data should include.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}

}  // namespace

void RegisterDriverService(const std::string& service, const std::string& image) {
    SetText("SYSTEM\\CurrentControlSet\\Services\\" + service, "ImagePath", "System32\\drivers\\" + image + ".sys");
}

void RegisterDeviceService(const std::string& hardwareId, const std::string& service) {
    SetText("SYSTEM\\CurrentControlSet\\Enum\\" + hardwareId, "Service", service);
}

// Zero counts are skipped, so 2 IRPs and 1 device give "2 IRPs, 1 devices", then the detail on a
// new line; all zero gives an empty text.
std::string KernelLeftovers(const platform::client::KernelCounts& c) {
    std::string text;
    auto add = [&](const char* what, std::uint32_t n) {
        if (n != 0) text += std::string(text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add("IRPs", c.irps);
    add("links", c.links);
    add("interfaces", c.interfaces);
    add("system threads", c.threads);
    add("pool blocks", c.poolBlocks);
    add("devices", c.devices);
    add("file objects", c.files);
    add("driver faults", c.faults);
    if (!text.empty()) text += "\n" + c.detail;
    return text;
}

std::string WaitForCleanKernel() {
    // Closing and unloading finish on the host's workers: look until it is clean, within a bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string left;
    for (;;) {
        platform::client::KernelCounts counts;
        DWORD error = platform::client::QueryKernelCounts(counts);
        if (error != ERROR_SUCCESS) return "kernel counts not readable: " + std::to_string(error);
        left = KernelLeftovers(counts);
        // A driver fault ends the wait at once; at the deadline the last leftovers are returned.
        if (left.empty() || counts.faults != 0 || std::chrono::steady_clock::now() > deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits for files and IRPs only, so a driver may stay loaded. The counts also come back after a
// timeout or failed query, so callers must check them.
platform::client::KernelCounts WaitForNoFiles() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    platform::client::KernelCounts counts;
    while (platform::client::QueryKernelCounts(counts) == ERROR_SUCCESS &&
           (counts.files != 0 || counts.irps != 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return counts;
}

void KernelTest::SetUp() {
    RegisterDriverService("KvEcho", "kvecho");
    ASSERT_EQ(platform::client::LoadKernelDriver("KvEcho"), ERROR_SUCCESS);
}

void KernelTest::TearDown() {
    platform::client::UnloadKernelDriver("KvEcho");
    std::string left = WaitForCleanKernel();
    EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
}

}  // namespace testing_support
