// The simulator as the host holds it: readers plugged on a bus and driven through the control
// socket with the client API, in one process.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "simulator/control/control_protocol.h"
#include "simulator/control/sim_control.h"
#include "simulator/usb/control_server.h"
#include "simulator/usb/sim_host.h"
#include "testing/temp_root.h"

namespace sim::usb {
namespace {

class FakeBus : public SimBus {
public:
    std::uint32_t Plug(const std::shared_ptr<SimUsbDevice>& device) override {
        std::lock_guard lock(mutex_);
        ports_[next_] = device;
        return next_++;
    }
    void Unplug(std::uint32_t port) override {
        {
            std::lock_guard lock(mutex_);
            ports_.erase(port);
            ++unplugs_;
        }
        unplugged_.notify_all();
    }
    bool WaitForUnplugs(int n) {
        std::unique_lock lock(mutex_);
        return unplugged_.wait_for(lock, std::chrono::seconds(30), [&] { return unplugs_ >= n; });
    }
    std::shared_ptr<SimUsbDevice> At(std::uint32_t port) {
        std::lock_guard lock(mutex_);
        return ports_.count(port) ? ports_[port] : nullptr;
    }
    int Unplugs() {
        std::lock_guard lock(mutex_);
        return unplugs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable unplugged_;
    std::map<std::uint32_t, std::shared_ptr<SimUsbDevice>> ports_;
    std::uint32_t next_ = 1;
    int unplugs_ = 0;
};

class SimHostTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    FakeBus bus_;
    SimHost host_{bus_};
    control::ControlServer server_{root() / control::kSocketName, [this](const std::string& r) { return host_.Handle(r); }};
    control::SimControl control_{root()};
};

TEST_F(SimHostTest, ReadersArePluggedDrivenAndUnpluggedThroughTheSocket) {
    auto id = control_.Plug("vinta");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 1u);
    ASSERT_TRUE(bus_.At(1));
    EXPECT_EQ(bus_.At(1)->Model().name, "vinta");
    EXPECT_FALSE(control_.Plug("toaster"));
    EXPECT_EQ(control_.LastError(), "ERR unknown model toaster");
    ASSERT_TRUE(control_.InsertCard(*id, "processor", "4711"));
    EXPECT_EQ(control_.List(), std::vector<std::string>{"1 vinta port 1 serial 00000001 card yes closed"});
    auto display = control_.Display(*id);
    ASSERT_TRUE(display);
    EXPECT_EQ((*display)[0], "Kavira vinta");
    EXPECT_TRUE(control_.PressKeys(*id, "12x"));
    EXPECT_FALSE(control_.PressKeys(*id, "12z"));
    EXPECT_TRUE(control_.TypePin(*id, "4711"));
    EXPECT_TRUE(control_.ScriptFault(*id, "wtx 2"));
    EXPECT_FALSE(control_.ScriptFault(*id, "gremlins"));
    EXPECT_TRUE(control_.ScriptFault(*id, "stall in"));
    auto log = control_.Log(*id);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("stalled"), std::string::npos);
    EXPECT_TRUE(control_.RemoveCard(*id));
    EXPECT_TRUE(control_.Unplug(*id));
    EXPECT_FALSE(control_.Unplug(*id));
    EXPECT_EQ(bus_.Unplugs(), 1);
    EXPECT_TRUE(control_.List().empty());
    EXPECT_NE(control_.Request("models").find("lumen 4E2B:9102 class 6"), std::string::npos);
    EXPECT_EQ(control_.Request("frobnicate 1"), "ERR unknown request frobnicate");
}

TEST_F(SimHostTest, UnplugInTheMiddleOfACommandTakesTheReaderOffTheBus) {
    auto id = control_.Plug("pinpad");
    ASSERT_TRUE(id);
    auto device = bus_.At(1);
    ASSERT_TRUE(device);
    ASSERT_TRUE(control_.ScriptFault(*id, "unplug-during-command"));
    auto write = [&device](const Bytes& frame) {
        device->SubmitOut(SimUsbDevice::kPipeBulkOut, frame, [](TransferResult) {});
    };
    write(ParseHex("00 04 00 E2 C0 00 22"));
    write(ParseHex("00 09 00 12 00 05 20 13 00 80 00 A4"));
    EXPECT_TRUE(device->Unplugged());
    // The device's clock thread takes it off the bus.
    EXPECT_TRUE(bus_.WaitForUnplugs(1));
    EXPECT_TRUE(control_.List().empty());
}

TEST_F(SimHostTest, OnlyTheHostsUserAndPrivilegedUsersAreServed) {
    std::uint32_t me = static_cast<std::uint32_t>(geteuid());
    EXPECT_TRUE(control::ControlServer::PeerAllowed(me));
    EXPECT_TRUE(control::ControlServer::PeerAllowed(0));
    std::uint32_t stranger = me + 4242;
    EXPECT_FALSE(control::ControlServer::PeerAllowed(stranger));
    std::ofstream(root() / "privileged_uids") << me << " " << stranger << "\n";
    EXPECT_TRUE(control::ControlServer::PeerAllowed(stranger));
}

TEST_F(SimHostTest, NoSimulatorIsAnError) {
    server_.Stop();
    EXPECT_FALSE(control_.Plug("vinta"));
    EXPECT_EQ(control_.LastError(), "ERR no simulator");
}

}  // namespace
}  // namespace sim::usb
