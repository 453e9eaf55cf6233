// The simulator as the host's plug-in, with a stand-in for the host's context: readers plugged
// through the control socket arrive on the context's hub as USB backends that answer the stack's
// requests.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/kernel/host_plugin.h"
#include "simulator/control/sim_control.h"
#include "simulator/core/bytes.h"
#include "testing/temp_root.h"

extern "C" int KvHostPluginStart(kernel::HostPluginContext* context);
extern "C" void KvHostPluginStop();

namespace sim::usb {
namespace {

// Keeps the plugged backends by port number. The mutex is there because control requests may be
// served on another thread than the one the test looks from.
class FakeContext final : public kernel::HostPluginContext {
public:
    explicit FakeContext(std::string root) : root_(std::move(root)) {}
    std::string RootFolder() const override { return root_; }
    void Log(const std::string&) override {}
    // Ports count up from 1 and are not reused, which is why the test finds its first reader at
    // port 1.
    std::uint32_t PlugUsbDevice(std::shared_ptr<kernel::usb::UsbDeviceBackend> device) override {
        std::lock_guard lock(mutex_);
        ports_[next_] = std::move(device);
        return next_++;
    }
    // The backend is told only after the lock is released, so it may call back into the context
    // without a deadlock. A port already gone gives false.
    bool UnplugUsbDevice(std::uint32_t port) override {
        std::shared_ptr<kernel::usb::UsbDeviceBackend> device;
        {
            std::lock_guard lock(mutex_);
            auto it = ports_.find(port);
            if (it == ports_.end()) return false;
            device = it->second;
            ports_.erase(it);
        }
        device->Unplugged();
        return true;
    }
    bool InjectUsbFault(std::uint32_t, const kernel::usb::Fault&) override { return false; }
    std::shared_ptr<kernel::usb::UsbDeviceBackend> At(std::uint32_t port) {
        std::lock_guard lock(mutex_);
        // Looks before indexing, since operator[] would add an empty entry for an unknown port and
        // raise Count().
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
};

class HostPluginTest : public testing_support::TempRootTest {};

TEST_F(HostPluginTest, PluggedReaderAnswersTheStacksRequestsAndStopUnplugsIt) {
    FakeContext context(root().string());
    ASSERT_EQ(KvHostPluginStart(&context), 0);
    control::SimControl control(root());
    auto id = control.Plug("lumen");
    ASSERT_TRUE(id);
    auto backend = context.At(1);
    ASSERT_TRUE(backend);
    std::optional<kernel::usb::TransferResult> answer;
    // A standard request for the 18-byte device descriptor (type 1, index 0). The test does not
    // wait: the callback must have run by the time Control returns.
    backend->Control({0x80, kernel::usb::kGetDescriptor, 0x0100, 0, 18}, {},
                     [&answer](kernel::usb::TransferResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, kernel::usb::TransferStatus::Success);
    // Bytes 8 to 11 of a device descriptor hold the vendor and product ids, each low byte first,
    // so 2B 4E reads as 4E2B.
    EXPECT_EQ(HexText(std::span(answer->data).subspan(8, 4)), "2B 4E 02 91");  // 4E2B:9102
    // A frame out, its announcement and answer in.
    std::optional<kernel::usb::TransferResult> written, announced, frame;
    // Asked for before the frame goes out, so the request is already waiting when the reader has
    // something to announce.
    backend->Transfer(0x81, {}, 64, [&announced](kernel::usb::TransferResult r) { announced = std::move(r); });
    backend->Transfer(0x02, ParseHex("00 04 00 E2 C0 00 22"), 0, [&written](kernel::usb::TransferResult r) { written = std::move(r); });
    ASSERT_TRUE(written);
    // Seven bytes are the 00, the length 04 00 and a block of four. The block's last byte is the
    // XOR of the three before it: E2 ^ C0 ^ 00 = 22, and in the answer 2E ^ E0 ^ 00 = CE.
    EXPECT_EQ(written->length, 7u);
    ASSERT_TRUE(announced);
    EXPECT_EQ(HexText(std::span(announced->data).first(4)), "01 00 04 00");
    backend->Transfer(0x82, {}, 64, [&frame](kernel::usb::TransferResult r) { frame = std::move(r); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(HexText(frame->data), "00 04 00 2E E0 00 CE");
    EXPECT_TRUE(control.ScriptFault(*id, "stall out"));
    std::optional<kernel::usb::TransferResult> stalled;
    // The same frame that went through above, so the different status can only come from the
    // scripted fault.
    backend->Transfer(0x02, ParseHex("00 04 00 E2 C0 00 22"), 0, [&stalled](kernel::usb::TransferResult r) { stalled = std::move(r); });
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->status, kernel::usb::TransferStatus::Stall);
    // A second reader makes sure that stopping clears all of the hub, not just the first port.
    ASSERT_TRUE(control.Plug("vinta"));
    EXPECT_EQ(context.Count(), 2u);
    KvHostPluginStop();
    EXPECT_EQ(context.Count(), 0u);
    EXPECT_FALSE(control.Plug("vinta"));  // the socket went with the plug-in
}

}  // namespace
}  // namespace sim::usb
