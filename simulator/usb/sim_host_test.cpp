// The simulator as the host holds it: readers plugged on a bus and driven through the control
// socket with the client API, in one process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "simulator/control/control_protocol.h"
#include "simulator/control/sim_control.h"
#include "simulator/core/apdu.h"
#include "simulator/lines/line_factory.h"
#include "simulator/usb/control_server.h"
#include "simulator/usb/sim_host.h"
#include "testing/eventually.h"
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
    // The option values as the reader starts (contrast and back-light at level 3, buzzer on, 30 s).
    const auto settings = control_.Settings(*id);
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, (std::map<std::string, int>{{"backlight", 24}, {"buzzer", 1}, {"contrast", 24}, {"display-timeout", 30}}));
    EXPECT_FALSE(control_.Settings(99));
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

// What readers that left keep for a replug stays bounded however many come and go: the last ones to
// leave can be plugged again, the earliest are forgotten.
TEST_F(SimHostTest, OnlyTheLastReadersToLeaveAreKeptForAReplug) {
    const std::size_t count = SimHost::kReadersKept + 8;
    for (std::size_t i = 1; i <= count; ++i) {
        ASSERT_EQ(host_.Handle("plug vinta").rfind("OK " + std::to_string(i) + " ", 0), 0u) << i;
        ASSERT_EQ(host_.Handle("unplug " + std::to_string(i)), "OK");
    }
    EXPECT_EQ(host_.ReadersKept(), SimHost::kReadersKept);
    EXPECT_EQ(host_.Handle("replug 8"), "ERR no reader 8 left");
    // The first kept is the ninth: a replug takes it out of the record, and its leaving again puts
    // it back as the last to leave.
    EXPECT_EQ(host_.Handle("replug 9").rfind("OK ", 0), 0u);
    EXPECT_EQ(host_.ReadersKept(), SimHost::kReadersKept - 1);
    const std::string id = std::to_string(count + 1);
    ASSERT_EQ(host_.Handle("unplug " + id), "OK");
    EXPECT_EQ(host_.ReadersKept(), SimHost::kReadersKept);
    EXPECT_EQ(host_.Handle("replug 10").rfind("OK ", 0), 0u);
}

// The box reader on its serial port: "<reader>/<slot>" puts cards into either slot; a slot the
// model lacks is refused.
TEST_F(SimHostTest, TheBoxReaderTakesACardInEitherSlot) {
    SimHost host(bus_, [this](const ReaderModel& model, std::string& error) { return MakeLineReader(root(), model, error); });
    auto plug = host.Handle("plug palvio-box");
    ASSERT_EQ(plug.rfind("OK", 0), 0u) << plug;
    EXPECT_EQ(host.Handle("insert 1/2 processor"), "OK");
    EXPECT_EQ(host.Handle("list"), "OK\n1 palvio-box line COM5 card no card2 yes closed");
    EXPECT_EQ(host.Handle("card 1"), "ERR no card");
    EXPECT_EQ(host.Handle("card 1/2").rfind("OK\n", 0), 0u);
    EXPECT_EQ(host.Handle("insert 1/3"), "ERR reader 1 has no slot 3");
    EXPECT_EQ(host.Handle("keys 1/2 1"), "ERR keys takes no slot");
    EXPECT_EQ(host.Handle("remove 1/2"), "OK");
    EXPECT_EQ(host.Handle("card 1/2"), "ERR no card");
    EXPECT_EQ(host.Handle("unplug 1"), "OK");
    ASSERT_TRUE(control_.Plug("vinta"));
    EXPECT_FALSE(control_.InsertCardInSlot(1, 2));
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

// A bus that takes its time to let a device go, as a real stack's removal may: the host's unplug
// handler of a device that leaves by itself still runs after the device is off the bus.
class SlowBus : public FakeBus {
public:
    void Unplug(std::uint32_t port) override {
        FakeBus::Unplug(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
};

// The host ended right after a reader left by itself (a test's end does that) goes only once the
// reader's handler has told it all (the handler used the host's lock after the host was gone).
TEST_F(SimHostTest, AHostEndedRightAfterAReaderLeftByItselfWaitsForTheReadersWord) {
    SlowBus bus;
    auto host = std::make_unique<SimHost>(bus);
    ASSERT_EQ(host->Handle("plug pinpad").rfind("OK", 0), 0u);
    auto device = bus.At(1);
    ASSERT_TRUE(device);
    ASSERT_EQ(host->Handle("fault 1 unplug-during-command"), "OK");
    for (const char* frame : {"00 04 00 E2 C0 00 22", "00 09 00 12 00 05 20 13 00 80 00 A4"})
        device->SubmitOut(SimUsbDevice::kPipeBulkOut, ParseHex(frame), [](TransferResult) {});
    ASSERT_TRUE(bus.WaitForUnplugs(1));
    host.reset();
    std::weak_ptr<SimUsbDevice> gone = device;
    device.reset();
    // The device goes once its handler has ended, whichever thread lets it go last.
    EXPECT_TRUE(testing_support::Eventually([&] { return gone.expired(); }));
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

// The host's side of the block protocol on a device's bulk pipes: a block out, the reader's next
// block back; the key events and waiting-time requests of a PIN entry are passed over.
class BlockHost {
public:
    explicit BlockHost(std::shared_ptr<SimUsbDevice> device) : device_(std::move(device)) {}

    void Send(Bytes block) {
        block.push_back(XorCheck(block));
        Bytes frame{0x00, static_cast<std::uint8_t>(block.size()), static_cast<std::uint8_t>(block.size() >> 8)};
        frame.insert(frame.end(), block.begin(), block.end());
        for (std::size_t at = 0; at < frame.size(); at += 64)
            device_->SubmitOut(SimUsbDevice::kPipeBulkOut, std::span(frame).subspan(at, std::min<std::size_t>(64, frame.size() - at)),
                               [](TransferResult) {});
    }
    // The next block (NAD, PCB, LEN, INF), S-blocks too when wanted; empty after 10 s of nothing.
    Bytes Receive(bool sBlocks = false) {
        for (int i = 0; i < 100; ++i) {
            auto done = std::make_shared<std::promise<TransferResult>>();
            auto result = done->get_future();
            device_->SubmitIn(SimUsbDevice::kPipeBulkIn, 1024, [done](TransferResult r) { done->set_value(std::move(r)); });
            if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
            Bytes frame = result.get().data;
            if (frame.size() < 7) return {};
            Bytes block(frame.begin() + 3, frame.end());
            if (sBlocks || (block[1] & 0xC0) != 0xC0) return block;
        }
        return {};
    }
    // A command to a unit in an I-block; the answer as "<answering NAD> <INF>".
    std::string Transmit(std::uint8_t dad, const Bytes& command) {
        Bytes block{static_cast<std::uint8_t>(dad << 4 | 0x02), static_cast<std::uint8_t>(ns_ << 6),
                    static_cast<std::uint8_t>(command.size())};
        block.insert(block.end(), command.begin(), command.end());
        ns_ ^= 1;
        Send(block);
        return Answer();
    }
    // Sends a command whose answer comes later (a PIN entry).
    void Start(std::uint8_t dad, const Bytes& command) {
        Bytes block{static_cast<std::uint8_t>(dad << 4 | 0x02), static_cast<std::uint8_t>(ns_ << 6),
                    static_cast<std::uint8_t>(command.size())};
        block.insert(block.end(), command.begin(), command.end());
        ns_ ^= 1;
        Send(block);
    }
    std::string Answer() {
        Bytes b = Receive();
        if (b.size() < 4) return "no answer";
        return HexText(std::span(b).first(1)) + " " + HexText(std::span(b).subspan(3, b[2]));
    }

private:
    std::shared_ptr<SimUsbDevice> device_;
    int ns_ = 0;
};

std::string Prompt(const char* text) { return HexText(ToBytes(text)); }

// The PIN-pad commands of the signature terminal, byte for byte: PIN-pad readers send object 51
// (minimum and maximum length), keyboard readers do not.
std::string SignaturePin(bool pad) {
    return std::string("20 18 01 00 ") + (pad ? "3A" : "36") + " 80 01 14 50 20 " + Prompt("Bitte Signatur- PIN eingeben:   ") +
           (pad ? " 51 02 06 0C" : "") + " 52 0F 02 06 00 20 00 81 08 2F FF FF FF FF FF FF FF";
}
std::string ChangeSignaturePin(bool pad) {
    return std::string("20 19 01 00 ") + (pad ? "43" : "3F") + " 80 01 14 50 20 " + Prompt("Alte Signatur-  PIN eingeben:   ") +
           (pad ? " 51 02 06 0C" : "") + " 52 18 02 06 0E 00 24 00 81 10 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF";
}
std::string ResetSignaturePin(bool pad, const char* rr) {
    return std::string("20 19 01 00 ") + (pad ? "43" : "3F") + " 80 01 14 50 20 " + Prompt("Resetting Code  eingeben:       ") +
           (pad ? " 51 02 06 0C" : "") + " 52 18 02 06 0E 00 2C " + rr + " 81 10 2F FF FF FF FF FF FF FF 2F FF FF FF FF FF FF FF";
}
std::string ChangeCsaPassword(bool pad) {
    return std::string("20 19 01 00 ") + (pad ? "32" : "2E") + " 80 01 14 50 20 " + Prompt("Alte CSA-PIN    eingeben:       ") +
           (pad ? " 51 02 05 08" : "") + " 52 07 01 06 00 00 24 00 03";
}
// The same with the password in use appended (typed on the screen): 00 and its L bytes, lengths
// grown by L + 1, both positions 6 + L.
std::string ChangeCsaPasswordWithOld(const std::string& old) {
    const std::size_t l = old.size();
    auto hex = [](std::size_t v) { return HexText(Bytes{static_cast<std::uint8_t>(v)}); };
    return "20 19 01 00 " + hex(0x32 + l + 1) + " 80 01 14 50 20 " + Prompt("Alte CSA-PIN    eingeben:       ") + " 51 02 05 08 52 " +
           hex(0x07 + l + 1) + " 01 " + hex(6 + l) + " " + hex(6 + l) + " 00 24 00 03 00 " + HexText(ToBytes(old));
}
std::string VerifyCsaPassword(bool pad) {
    return std::string("20 18 01 00 ") + (pad ? "32" : "2E") + " 80 01 14 50 20 " + Prompt("Bitte CSA-PIN       eingeben:   ") +
           (pad ? " 51 02 05 08" : "") + " 52 07 01 06 00 20 00 03 00";
}

TEST_F(SimHostTest, SignatureCardPinDialoguesOfTheSignatureTerminal) {
    auto id = control_.Plug("vinta");
    ASSERT_TRUE(id);
    EXPECT_FALSE(control_.InsertCard(*id, "signature", "pin=12"));
    EXPECT_EQ(control_.LastError(), "ERR bad signature card option pin=12");
    ASSERT_TRUE(control_.InsertCard(*id, "signature", "reset=12345678,87654321 tries=3"));
    BlockHost host(bus_.At(1));
    host.Send(ParseHex("E2 C0 00"));
    ASSERT_EQ(HexText(host.Receive(true)), "2E E0 00 CE");
    EXPECT_EQ(host.Transmit(1, ParseHex("20 11 01 01 00")).substr(0, 14), "21 3B FF 18 00");
    EXPECT_EQ(host.Transmit(0, ParseHex("00 A4 04 0C 06 D2 76 00 00 66 01")), "20 90 00");
    EXPECT_FALSE(control_.TimeOutDialogue(*id));
    EXPECT_FALSE(control_.DialogueRuns(*id));

    struct Dialogue {
        const char* what;
        std::string command;
        std::vector<std::string> entries;  // each typed with OK; "timeout" ends the entry, "c" cancels
        const char* answer;
        const char* state;  // a line the card's state then shows, or ""
    };
    const Dialogue dialogues[] = {
        {"wrong PIN, keyboard", SignaturePin(false), {"111111"}, "20 63 C2", "pin-tries 2"},
        {"PIN, PIN pad", SignaturePin(true), {"123456"}, "20 90 00", "pin-verified yes"},
        {"time-out", SignaturePin(true), {"12", "timeout"}, "21 64 00", "pin-tries 3"},
        {"cancel", SignaturePin(false), {"c"}, "21 64 01", ""},
        {"change, new ones differ", ChangeSignaturePin(true), {"123456", "111111", "222222"}, "21 64 02", ""},
        {"change", ChangeSignaturePin(true), {"123456", "654321", "654321"}, "20 90 00", ""},
        {"changed PIN", SignaturePin(false), {"654321"}, "20 90 00", "pin-tries 3"},
        {"wrong reset code 1", ResetSignaturePin(false, "10"), {"12345678", "135790", "135790"}, "20 63 C2", "reset-tries 3 2"},
        {"reset code 1", ResetSignaturePin(true, "10"), {"87654321", "135790", "135790"}, "20 90 00", "reset-tries 3 3"},
        {"reset PIN", SignaturePin(true), {"135790"}, "20 90 00", "pin-verified yes"},
        {"CSA password", VerifyCsaPassword(true), {"12345"}, "20 90 00", "csa-verified yes"},
        {"CSA change, keyboard", ChangeCsaPassword(false), {"12345", "24680", "24680"}, "20 90 00", ""},
        {"CSA change, old appended", ChangeCsaPasswordWithOld("24680"), {"97531", "97531"}, "20 90 00", ""},
        {"new CSA password", VerifyCsaPassword(false), {"97531"}, "20 90 00", "csa-tries 3"},
        {"old CSA password", VerifyCsaPassword(true), {"12345"}, "20 63 C2", "csa-tries 2"},
    };
    for (const Dialogue& d : dialogues) {
        host.Start(1, ParseHex(d.command));
        for (const std::string& entry : d.entries) {
            if (entry == "timeout") {
                EXPECT_TRUE(control_.TimeOutDialogue(*id)) << d.what;
            } else if (entry == "c") {
                EXPECT_TRUE(control_.PressKeys(*id, "c")) << d.what;
            } else {
                EXPECT_TRUE(control_.TypePin(*id, entry)) << d.what;
            }
        }
        EXPECT_EQ(host.Answer(), d.answer) << d.what;
        auto state = control_.CardState(*id);
        ASSERT_TRUE(state) << d.what;
        if (*d.state) {
            EXPECT_NE(std::find(state->begin(), state->end(), d.state), state->end()) << d.what;
        }
    }
    // The PIN pad shows the first line of the prompt and the digits as stars.
    host.Start(1, ParseHex(SignaturePin(true)));
    EXPECT_TRUE(control_.PressKeys(*id, "123"));
    auto display = control_.Display(*id);
    ASSERT_TRUE(display);
    EXPECT_EQ((*display)[0], "Bitte Signatur- ");
    EXPECT_EQ((*display)[1], "***");
    EXPECT_TRUE(control_.DialogueRuns(*id));
    EXPECT_TRUE(control_.TimeOutDialogue(*id));
    EXPECT_EQ(host.Answer(), "21 64 00");
    EXPECT_FALSE(control_.DialogueRuns(*id));
    EXPECT_TRUE(control_.RemoveCard(*id));
    EXPECT_FALSE(control_.CardState(*id));
}

}  // namespace
}  // namespace sim::usb
