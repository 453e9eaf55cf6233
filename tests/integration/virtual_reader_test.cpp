// Virtual reader devices across processes: the PnP library plugs a port's device on the bus
// enumerator of the root's host, a service peer opens it, the resource manager lists it as a reader
// that answers card events and commands, and it goes away when it is unplugged, also while a
// client's request waits. Another user can neither plug nor unplug. devcon restarts the USB hub.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/library.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/scard/winscard.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/fake_service_peer.h"
#include "testing/kernel_fixture.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"
#include "testing/virtual_bus.h"

namespace {

using testing_support::ChildProcess;
using testing_support::Eventually;
using testing_support::FakeServicePeer;

using PlugFn = int (*)(int, void (*)(int, const char*));
using ProbeFn = int (*)(int, int, void (*)(int, const char*));

// SetUp takes exactly one device interface of this class as the sign that the bus enumerator is
// up.
constexpr const char* kBusClass = "{D45F7840-6A0C-11D2-B841-00C04FAD5171}";
// Seconds a plugged device has to come up (its driver loaded and started) on a busy machine.
constexpr int kAppearWithin = 30;

// Asks the resource manager afresh on every call. Any failure gives an empty list, so a caller
// cannot tell an error from a machine without readers.
std::vector<std::string> Readers(SCARDCONTEXT context) {
    char names[4096];
    DWORD length = sizeof names;
    std::vector<std::string> list;
    if (SCardListReadersA(context, nullptr, names, &length) != SCARD_S_SUCCESS) return list;
    // The names come back to back, each ended by a zero byte, with an empty name closing the list:
    // "A\0BC\0\0" yields "A" and "BC", the steps being 2 and 3 bytes.
    for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) list.emplace_back(name);
    return list;
}

// Gives each test a running bus, the three entry points of the plug library and a resource manager
// context. GoogleTest runs TearDown even when an assertion in SetUp fails, so TearDown has to cope
// with a half-finished setup.
class VirtualReaders : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        testing_support::RegisterVirtualBus();
        // The host makes the bus as it starts; a host already running is asked to look again.
        ASSERT_EQ(platform::client::EnumerateRootDevices(), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_TRUE(Eventually([] {
            std::vector<std::string> paths;
            return platform::client::ListDeviceInterfaces(kBusClass, paths) == ERROR_SUCCESS && paths.size() == 1;
        })) << "the bus enumerator did not come up";
        ASSERT_TRUE(library_.IsLoaded());
        plug_ = library_.Symbol<PlugFn>("PlugDevice");
        unplug_ = library_.Symbol<PlugFn>("UnPlugDevice");
        probe_ = library_.Symbol<ProbeFn>("IsDevicePlugged");
        ASSERT_TRUE(plug_ != nullptr && unplug_ != nullptr && probe_ != nullptr);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (context_ != 0) SCardReleaseContext(context_);
        // The teardown check: the bus taken off the machine leaves nothing in the kernel.
        std::int32_t status = 0;
        // Neither the result nor the status is checked here; what counts is whether the kernel is
        // found empty afterwards. The context is released first so that this fixture no longer
        // holds it when the bus goes.
        platform::client::SendPnpAction(testing_support::kVirtualBusInstance, platform::client::PnpAction::Remove,
                                        &status);
        std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }
    // Compares whole names and keeps nothing between calls, so it can be polled for a reader's
    // arrival as well as for its disappearance.
    bool ReaderListed(const std::string& name) {
        auto list = Readers(context_);
        return std::find(list.begin(), list.end(), name) != list.end();
    }

    // Loaded while the fixture is constructed, where no assertion can be made, so SetUp checks it
    // before looking up the pointers below.
    platform::Library library_{"devplug.dll"};
    PlugFn plug_ = nullptr;
    PlugFn unplug_ = nullptr;
    ProbeFn probe_ = nullptr;
    // Zero means that no context was established, and TearDown then skips the release.
    SCARDCONTEXT context_ = 0;
};

// Global because the library's callback is a plain function pointer without a context argument, so
// a capturing lambda cannot be passed. Collect only appends; a test clears the text before each
// call whose messages it checks.
std::string g_lines;
void Collect(int, const char* text) { g_lines += text; }

TEST_F(VirtualReaders, PluggedDeviceServesTheServiceAndTheSmartCardSubsystemUntilUnplugged) {
    g_lines.clear();
    ASSERT_EQ(plug_(84, Collect), 1) << g_lines;
    EXPECT_NE(g_lines.find("Geraet auf <84> nun verbunden!\n"), std::string::npos);
    ASSERT_EQ(probe_(84, kAppearWithin, nullptr), 1);

    FakeServicePeer peer(84);
    ASSERT_TRUE(peer.Start()) << peer.Error();
    const std::string name = "VARNOX Virtual Reader 84";
    ASSERT_TRUE(Eventually([&] { return ReaderListed(name); })) << "the resource manager never listed the reader";

    // A card arrives: the resource manager's tracking request completes and it powers the card.
    peer.InsertCard();
    SCARD_READERSTATEA state{};
    state.szReader = name.c_str();
    // Unaware makes the call report the present state at once. The field is never updated from
    // dwEventState, so every poll starts from scratch, and with a timeout of 0 the waiting is left
    // to Eventually.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_TRUE(Eventually([&] {
        return SCardGetStatusChangeA(context_, 0, &state, 1) == SCARD_S_SUCCESS &&
               (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    }));
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context_, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_S_SUCCESS);
    const BYTE command[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    BYTE answer[64];
    // Holds the buffer's capacity, 64, on entry and the answer's real length on return; the
    // comparison below uses just that many bytes.
    DWORD answerLength = sizeof answer;
    SCARD_IO_REQUEST pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    ASSERT_EQ(SCardTransmit(card, &pci, command, sizeof command, nullptr, answer, &answerLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(answer, answer + answerLength), FakeServicePeer::kCardAnswer);
    bool forwarded = false;
    // The peer records other requests too, so the whole record is searched. The command has 7
    // bytes, and its forwarded request must carry 8 + 7 = 15.
    for (const auto& request : peer.Seen())
        forwarded |= request.kind == 0x55 && request.input.size() == 8 + sizeof command;
    EXPECT_TRUE(forwarded) << "the command reached the service as a forwarded request";
    SCardDisconnect(card, SCARD_LEAVE_CARD);

    g_lines.clear();
    ASSERT_EQ(unplug_(84, Collect), 1) << g_lines;
    EXPECT_NE(g_lines.find("Geraet auf <84> nun getrennt!\n"), std::string::npos);
    // The device has to vanish on both sides, from the reader list and from the service's channel.
    // Each is polled because it may follow the unplug call with a delay.
    EXPECT_TRUE(Eventually([&] { return !ReaderListed(name); })) << "the reader stayed listed";
    EXPECT_TRUE(Eventually([&] { return peer.DeviceGone(); })) << "the service channel kept working";
    peer.Stop();
    EXPECT_EQ(probe_(84, -1, nullptr), 0);
}

TEST_F(VirtualReaders, UnplugWhileAClientRequestWaitsEndsItWithAnError) {
    ASSERT_EQ(plug_(85, nullptr), 1);
    ASSERT_EQ(probe_(85, kAppearWithin, nullptr), 1);
    // A promise can be set only once, so this test may send just one transmit request. The promise
    // and the flag are declared before the peer, whose handler refers to them, and so outlive it.
    std::promise<void> held;
    auto heldSeen = held.get_future();
    std::atomic<bool> release{false};
    FakeServicePeer peer(85);
    ASSERT_TRUE(peer.Start([&](const FakeServicePeer::Request& request) -> std::optional<FakeServicePeer::Answer> {
        if (request.kind == 0x55 && request.code == 0x310014) {  // IOCTL_SMARTCARD_TRANSMIT
            held.set_value();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }));
    const std::string name = "VARNOX Virtual Reader 85";
    ASSERT_TRUE(Eventually([&] { return ReaderListed(name); }));
    peer.InsertCard();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // The card may not be ready right after its insertion, so connecting is retried; the
    // successful try fills in the handle.
    ASSERT_TRUE(Eventually([&] {
        return SCardConnectA(context_, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
               SCARD_S_SUCCESS;
    }));
    // The transmit blocks, so it needs a thread of its own. Without the async policy it could be
    // deferred until get(), and the handler would never see the request in time.
    auto transmit = std::async(std::launch::async, [&] {
        const BYTE command[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
        BYTE answer[64];
        DWORD answerLength = sizeof answer;
        SCARD_IO_REQUEST pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
        return SCardTransmit(card, &pci, command, sizeof command, nullptr, answer, &answerLength);
    });
    // Unplugging waits until the request is really held by the service; otherwise the device could
    // go before the request arrived, which is a different case.
    ASSERT_EQ(heldSeen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(unplug_(85, nullptr), 1);
    // Checked while the handler is still holding its answer, so it is the unplugging that ended
    // the request and not a late reply.
    ASSERT_EQ(transmit.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the request hangs";
    EXPECT_NE(transmit.get(), SCARD_S_SUCCESS);
    // Lets the handler leave its loop before the peer is stopped.
    release = true;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    EXPECT_TRUE(Eventually([&] { return !ReaderListed(name); }));
    EXPECT_TRUE(Eventually([&] { return peer.DeviceGone(); }));
    peer.Stop();
}

TEST_F(VirtualReaders, AnotherUserCannotPlugOrUnplug) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    // The worker runs under another uid and has to get into the root's folder; otherwise it could
    // fail on file permissions instead of on the refusal being tested.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    // Port 86 is plugged by the owner first, so that the other user's unplug has a real target.
    ASSERT_EQ(plug_(86, nullptr), 1);
    ASSERT_EQ(probe_(86, kAppearWithin, nullptr), 1);
    const std::string uid = std::to_string(users.Uid(0));
    ChildProcess plug("devplug_worker", {"--as-uid", uid, "plug", "87"});
    EXPECT_EQ(plug.Wait(), 0u) << "another user plugged a device";
    ChildProcess unplug("devplug_worker", {"--as-uid", uid, "unplug", "86"});
    EXPECT_EQ(unplug.Wait(), 0u) << "another user unplugged a device";
    // Probing is open to every user.
    ChildProcess probe("devplug_worker", {"--as-uid", uid, "probe", "86"});
    // This 1 also shows that a worker under this uid gets through to the bus, which gives the two
    // zeros above their weight as refusals.
    EXPECT_EQ(probe.Wait(), 1u);
    // The owner looks at the bus directly, so the result does not rest on the workers' exit codes
    // alone.
    EXPECT_EQ(probe_(87, -1, nullptr), 0) << "nothing was plugged";
    EXPECT_EQ(probe_(86, -1, nullptr), 1) << "nothing was unplugged";
    ASSERT_EQ(unplug_(86, nullptr), 1);
    EXPECT_TRUE(Eventually([&] { return probe_(86, -1, nullptr) == 0; }));
}

}  // namespace
