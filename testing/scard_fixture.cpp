/*
 * Sets up a scripted smart-card reader and works it from two sides: control codes sent to its
 * device interface move the card, and the smart-card API shows what the resource manager has
 * noticed. StartTestReader comes first, because it fills in the name that the waits use and the
 * path that the control codes are sent to. Inserting and removing return after the manager reports
 * the new state, while the swaps return as soon as the driver has answered. Problems are handed
 * back as error codes or texts, so the caller decides whether the test fails.
 */
#include "testing/scard_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/access_rights.h"
#include "platform/client/objects/synch.h"
#include "testing/kernel_fixture.h"

namespace testing_support {
namespace {

// Checked only between single waits of up to a second, so a loop can run slightly past it.
constexpr auto kBound = std::chrono::seconds(20);

// Opens the device for this one command and closes it again, so no handle stays open between
// calls. Share mode 0 keeps other opens out meanwhile.
DWORD Send(const TestReader& reader, DWORD code, const void* in, DWORD inLength, void* out = nullptr,
           DWORD outLength = 0) {
    HANDLE device = CreateFileA(reader.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD got = 0;
    // The error is fetched before CloseHandle, which may overwrite it.
    DWORD rc = DeviceIoControl(device, code, const_cast<void*>(in), inLength, out, outLength, &got, nullptr)
                   ? ERROR_SUCCESS
                   : GetLastError();
    CloseHandle(device);
    return rc;
}

}  // namespace

// Waits up to 60 seconds, then records the failure, calls release and waits up to 60 seconds more.
LONG ResultWithin(std::future<LONG>& call, const std::function<void()>& release) {
    constexpr auto kCallBound = std::chrono::seconds(60);
    if (call.wait_for(kCallBound) == std::future_status::ready) return call.get();
    ADD_FAILURE() << "the call did not end within " << kCallBound.count() << " s";
    release();
    if (call.wait_for(kCallBound) != std::future_status::ready) {
        std::fprintf(stderr, "a smart-card call still waits after its context was released\n");
        // Returning is no way out here: a future from std::async blocks in its destructor until
        // the call ends.
        std::abort();
    }
    // What the call returns now is only the effect of the release, so it is dropped and an error
    // given instead. An exception from the call still comes through.
    call.get();
    return SCARD_F_UNKNOWN_ERROR;
}

LONG TestTransmit(SCARDHANDLE card, const std::vector<BYTE>& command, std::vector<BYTE>* answer) {
    BYTE buffer[300];
    DWORD length = sizeof buffer;
    LONG rc = SCardTransmit(card, &g_rgSCardT1Pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                            buffer, &length);
    // On failure the caller's vector keeps its old content.
    if (answer != nullptr && rc == SCARD_S_SUCCESS) answer->assign(buffer, buffer + length);
    return rc;
}

bool WaitForCardState(const std::string& reader, bool present) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    // With this state the first query returns at once with the current state, so a card that is
    // already in or out is noticed without a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        LONG rc = SCardGetStatusChangeA(context, 1000, &state, 1);
        if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) break;
        // A reader the manager does not know has no PRESENT bit either; without the UNKNOWN test
        // it would pass for one without a card.
        reached = ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present &&
                  (state.dwEventState & SCARD_STATE_UNKNOWN) == 0;
        // Handing back the state just seen makes the next query wait for a change from it instead
        // of returning at once.
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    return reached;
}

// The registry entries come before the plug-in is loaded, because loading it brings the device,
// which then has to find its driver.
std::string PlugTestReader(const std::string& driver, const std::string& image) {
    RegisterDriverService(driver, image);
    RegisterDeviceService("USB\\VID_4E2B&PID_0300", driver);
    if (DWORD rc = platform::client::LoadHostPlugin("kvtestplug.dll"); rc != ERROR_SUCCESS)
        return "the test plug-in does not load: " + std::to_string(rc);
    return {};
}

std::string StartTestReader(TestReader& reader, const std::string& driver, const std::string& image) {
    if (std::string failure = PlugTestReader(driver, image); !failure.empty()) return failure;
    SCARDCONTEXT context = 0;
    if (LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context); rc != SCARD_S_SUCCESS)
        return "no smart-card context: " + std::to_string(rc);
    SCARD_READERSTATEA pnp{};
    // This special name stands for the list of readers, so the wait below ends early when a reader
    // arrives.
    pnp.szReader = "\\\\?PnP?\\Notification";
    std::string failure = "the reader never showed up";
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        char names[1024];
        DWORD length = sizeof names;
        if (SCardListReadersA(context, nullptr, names, &length) == SCARD_S_SUCCESS) {
            // The list holds names that each end in a zero; the assignment stops at the first zero
            // and so takes the first reader.
            reader.name = names;
            failure.clear();
            break;
        }
        SCardGetStatusChangeA(context, 1000, &pnp, 1);
        pnp.dwCurrentState = pnp.dwEventState & ~SCARD_STATE_CHANGED;
    }
    SCardReleaseContext(context);
    if (!failure.empty()) return failure;
    std::vector<std::string> paths;
    // With two interfaces it would be unclear which one belongs to the name found above, so
    // exactly one is required.
    if (platform::client::ListDeviceInterfaces(scard::kReaderInterfaceClass, paths) != ERROR_SUCCESS || paths.size() != 1)
        return "the reader's interface is not listed once";
    reader.path = paths[0];
    return {};
}

// A driver error is returned at once. ERROR_TIMEOUT means that the driver took the card but the
// wait did not confirm it, which includes a wait that got no context.
DWORD InsertTestCard(const TestReader& reader, const std::vector<std::uint8_t>& atr) {
    DWORD rc = Send(reader, IOCTL_KVSCARD_INSERT, atr.data(), static_cast<DWORD>(atr.size()));
    if (rc != ERROR_SUCCESS) return rc;
    return WaitForCardState(reader.name, true) ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

DWORD RemoveTestCard(const TestReader& reader) {
    DWORD rc = Send(reader, IOCTL_KVSCARD_REMOVE, nullptr, 0);
    if (rc != ERROR_SUCCESS) return rc;
    return WaitForCardState(reader.name, false) ? ERROR_SUCCESS : ERROR_TIMEOUT;
}

// Waiting for a present card would prove nothing, since one is there before and after the swap.
DWORD SwapTestCard(const TestReader& reader, const std::vector<std::uint8_t>& atr) {
    return Send(reader, IOCTL_KVSCARD_SWAP, atr.data(), static_cast<DWORD>(atr.size()));
}

DWORD SwapTestCardUnseen(const TestReader& reader, const std::vector<std::uint8_t>& atr) {
    return Send(reader, IOCTL_KVSCARD_SWAP_UNSEEN, atr.data(), static_cast<DWORD>(atr.size()));
}

DWORD SetTestReaderBusy(const TestReader& reader, std::uint32_t count) {
    return Send(reader, IOCTL_KVSCARD_BUSY_POWERS, &count, sizeof count);
}

// The result of the call is not passed on: counts the driver does not fill in stay zero.
KvScardCounts TestReaderCounts(const TestReader& reader) {
    KvScardCounts counts{};
    Send(reader, IOCTL_KVSCARD_COUNTS, nullptr, 0, &counts, sizeof counts);
    return counts;
}

// A fatal failure here keeps the test body from running; comparing the text with "" prints the
// reason.
void ScardTest::SetUp() {
    std::string failure = StartTestReader(reader_);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(InsertTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace testing_support
