// The simulator as the host's plug-in, with a stand-in for the host's context: readers plugged
// through the control socket arrive on the context's hub as USB backends that answer the stack's
// requests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/kernel/host_plugin.h"
#include "simulator/control/sim_control.h"
#include "simulator/core/bytes.h"
#include "testing/temp_root.h"

// Runs the plug-in's exported start and stop functions against a fake host context and checks what
// arrives there. A test starts the plug-in on a temporary root, sends requests through the control
// socket in that root, and then looks at the fake context for the USB backends plugged and the
// uses reported. The first test also plays the USB stack, handing transfers to a backend and
// waiting for their completions, which may run on other threads. The context must be built before
// the plug-in starts and must outlive it, since the plug-in keeps a pointer to it.
extern "C" int KvHostPluginStart(kernel::HostPluginContext* context);
extern "C" void KvHostPluginStop();

namespace sim::usb {
namespace {

class FakeContext final : public kernel::HostPluginContext {
public:
    explicit FakeContext(std::string root) : root_(std::move(root)) {}
    std::string RootFolder() const override { return root_; }
    void Log(const std::string&) override {}
    // Ports count up from 1 and are not reused after an unplug, so the first USB reader of a test
    // is found with At(1).
    std::uint32_t PlugUsbDevice(std::shared_ptr<kernel::usb::UsbDeviceBackend> device) override {
        std::lock_guard lock(mutex_);
        ports_[next_] = std::move(device);
        return next_++;
    }
    bool UnplugUsbDevice(std::uint32_t port) override {
        std::shared_ptr<kernel::usb::UsbDeviceBackend> device;
        {
            std::lock_guard lock(mutex_);
            auto it = ports_.find(port);
            if (it == ports_.end()) return false;
            // This copy keeps the backend alive once its map entry is erased.
            device = it->second;
            ports_.erase(it);
        }
        // Called after the lock is released, because mutex_ is not recursive: a callback from here
        // into the context would otherwise deadlock.
        device->Unplugged();
        return true;
    }
    bool InjectUsbFault(std::uint32_t, const kernel::usb::Fault&) override { return false; }
    void NoteUse(bool holding) override {
        std::lock_guard lock(mutex_);
        ++uses_;
        holding_ = holding;
    }
    // The uses told so far and the last holding state.
    std::pair<int, bool> Uses() {
        std::lock_guard lock(mutex_);
        return {uses_, holding_};
    }
    std::shared_ptr<kernel::usb::UsbDeviceBackend> At(std::uint32_t port) {
        std::lock_guard lock(mutex_);
        // Looks before indexing, since operator[] on an absent port would insert an empty entry
        // and raise Count().
        return ports_.count(port) ? ports_[port] : nullptr;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }

private:
    std::string root_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<kernel::usb::UsbDeviceBackend>> ports_;
    std::uint32_t next_ = 1;
    int uses_ = 0;
    bool holding_ = false;
};

// One transfer's outcome: the device completes it on whichever of its threads gets there.
class Outcome {
public:
    // The callback holds its own reference to the state, so a completion that comes after the
    // Outcome is gone, say when a failed ASSERT left the test early, still writes to live memory.
    kernel::usb::TransferDone Done() {
        return [state = state_](kernel::usb::TransferResult r) {
            std::lock_guard lock(state->mutex);
            state->result = std::move(r);
            state->changed.notify_all();
        };
    }
    bool Finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }
    // Returns at once if the result is already there; an empty optional means that 30 seconds
    // passed without a completion.
    std::optional<kernel::usb::TransferResult> Wait() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::seconds(30), [this] { return state_->result.has_value(); });
        return state_->result;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<kernel::usb::TransferResult> result;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The plug-in stops before the context it was given goes, however the test ends.
class StartedPlugin {
public:
    // Start also returns 0 when a plug-in is already running, and then keeps the earlier context.
    // Each test therefore has to stop its plug-in, or the next one would work with a context that
    // is gone.
    explicit StartedPlugin(kernel::HostPluginContext& context) : started_(KvHostPluginStart(&context) == 0) {}
    ~StartedPlugin() { Stop(); }
    bool Started() const { return started_; }
    // Clearing started_ lets a test stop the plug-in early and the destructor call this again
    // without effect.
    void Stop() {
        if (started_) KvHostPluginStop();
        started_ = false;
    }

private:
    bool started_;
};

class HostPluginTest : public testing_support::TempRootTest {};

TEST_F(HostPluginTest, PluggedReaderAnswersTheStacksRequestsAndStopUnplugsIt) {
    FakeContext context(root().string());
    StartedPlugin plugin(context);
    ASSERT_TRUE(plugin.Started());
    control::SimControl control(root());
    auto id = control.Plug("lumen");
    ASSERT_TRUE(id);
    auto backend = context.At(1);
    ASSERT_TRUE(backend);
    Outcome descriptor;
    // The value 0x0100 asks for descriptor type 1 (device), index 0, and 18 is that descriptor's
    // full length.
    backend->Control(1, {0x80, kernel::usb::kGetDescriptor, 0x0100, 0, 18}, {}, descriptor.Done());
    auto answer = descriptor.Wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, kernel::usb::TransferStatus::Success);
    // Bytes 8 to 11 hold the vendor and product numbers, each low byte first.
    EXPECT_EQ(HexText(std::span(answer->data).subspan(8, 4)), "2B 4E 02 91");  // 4E2B:9102
    // A transfer the stack takes back is dropped: the next message goes to the next transfer.
    Outcome cancelled;
    // No message is queued yet, so this interrupt read stays waiting and can be cancelled by its
    // tag, 2.
    backend->Transfer(2, 0x81, {}, 64, cancelled.Done());
    EXPECT_TRUE(backend->Cancel(2));
    EXPECT_FALSE(backend->Cancel(2)) << "taken back once";
    // A frame out, its announcement and answer in.
    Outcome write, announcement, reply;
    backend->Transfer(3, 0x81, {}, 64, announcement.Done());
    // The block is E2 C0 00 with its check byte 22 (E2 xor C0 xor 00), so the length field is 04
    // 00 and the whole frame has 7 bytes.
    backend->Transfer(4, 0x02, ParseHex("00 04 00 E2 C0 00 22"), 0, write.Done());
    auto written = write.Wait();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->length, 7u);
    auto announced = announcement.Wait();
    ASSERT_TRUE(announced);
    // Byte 0 is 01 for an answer, and bytes 2 and 3 give the block length, 4, without the 3-byte
    // frame header.
    EXPECT_EQ(HexText(std::span(announced->data).first(4)), "01 00 04 00");
    EXPECT_FALSE(cancelled.Finished());
    backend->Transfer(5, 0x82, {}, 64, reply.Done());
    auto frame = reply.Wait();
    ASSERT_TRUE(frame);
    EXPECT_EQ(HexText(frame->data), "00 04 00 2E E0 00 CE");
    EXPECT_TRUE(control.ScriptFault(*id, "stall out"));
    Outcome refused;
    backend->Transfer(6, 0x02, ParseHex("00 04 00 E2 C0 00 22"), 0, refused.Done());
    auto stalled = refused.Wait();
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->status, kernel::usb::TransferStatus::Stall);
    // A second reader, so that Stop has more than one to take off the hub.
    ASSERT_TRUE(control.Plug("vinta"));
    EXPECT_EQ(context.Count(), 2u);
    plugin.Stop();
    EXPECT_EQ(context.Count(), 0u);
    EXPECT_FALSE(control.Plug("vinta"));  // the socket went with the plug-in
}

TEST_F(HostPluginTest, KeyboardReaderIsPluggedOnItsLineAndSharesTheNumbering) {
    FakeContext context(root().string());
    StartedPlugin plugin(context);
    ASSERT_TRUE(plugin.Started());
    control::SimControl control(root());
    ASSERT_TRUE(control.Plug("vinta"));
    auto kb = control.Plug("kb");
    ASSERT_TRUE(kb) << control.LastError();
    // Line readers draw from the same numbers as USB readers, though this one takes no hub port.
    EXPECT_EQ(*kb, 2u);
    EXPECT_TRUE(std::filesystem::exists(root() / "dev" / "KBRDR"));
    EXPECT_FALSE(control.Plug("kb")) << "one keyboard line";
    EXPECT_NE(control.LastError().find("in use"), std::string::npos) << control.LastError();
    EXPECT_TRUE(control.InsertCard(*kb));
    auto list = control.List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], "2 kb line dev/KBRDR card yes");
    EXPECT_TRUE(control.ScriptFault(*kb, "silence"));
    EXPECT_FALSE(control.ScriptFault(*kb, "stall in")) << "no USB pipes on the keyboard";
    EXPECT_FALSE(control.SetPower(*kb, "printer", false)) << "no switches on the keyboard";
    EXPECT_EQ(context.Count(), 1u) << "the keyboard is not on the USB hub";
    EXPECT_TRUE(control.Unplug(*kb));
    EXPECT_FALSE(std::filesystem::exists(root() / "dev" / "KBRDR"));
    ASSERT_TRUE(control.Plug("kb")) << "the line is free again";
    plugin.Stop();
    EXPECT_FALSE(std::filesystem::exists(root() / "dev" / "KBRDR"));
}

// Every control request is use of the host, and the host is held while a reader is plugged, of any
// line: the host idling out would take the readers with it.
TEST_F(HostPluginTest, EveryRequestIsUseAndAPluggedReaderHoldsTheHost) {
    FakeContext context(root().string());
    StartedPlugin plugin(context);
    ASSERT_TRUE(plugin.Started());
    control::SimControl control(root());
    control.List();
    EXPECT_EQ(context.Uses(), std::make_pair(1, false));
    const auto usb = control.Plug("vinta");
    ASSERT_TRUE(usb);
    EXPECT_EQ(context.Uses(), std::make_pair(2, true));
    const auto kb = control.Plug("kb");
    ASSERT_TRUE(kb);
    EXPECT_TRUE(control.Unplug(*usb));
    // Four requests so far: the list, two plugs and one unplug.
    EXPECT_EQ(context.Uses(), std::make_pair(4, true)) << "the keyboard reader still holds it";
    EXPECT_FALSE(control.InsertCard(*usb)) << "a failed request is use too";
    EXPECT_TRUE(control.Unplug(*kb));
    EXPECT_EQ(context.Uses(), std::make_pair(6, false));
}

}  // namespace
}  // namespace sim::usb
