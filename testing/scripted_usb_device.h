// A USB device backend whose answers a test scripts: descriptors of one interface with an interrupt
// IN (0x81), a bulk IN (0x82) and a bulk OUT (0x02) endpoint, data queued for the IN endpoints
// (transfers wait until there is some), the OUT data and control requests it received, and class or
// vendor answers. For the tests of the USB stack and of the drivers on it, in the process of the I/O
// manager (or of the host that plugs it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/usb_device_backend.h"

namespace testing_support {

// What the device says of itself in its descriptors. An empty product or serial text leaves that
// string out (its index in the device descriptor is 0).
struct ScriptedUsbIdentity {
    std::uint16_t vendor = 0x4E2B;
    std::uint16_t product = 0x0300;
    std::uint16_t release = 0x0100;        // bcdDevice
    std::uint8_t maxPacketSize0 = 64;
    std::uint8_t interfaceClass = 0x0B;    // smart card
    std::string manufacturer = "KAVIRA";
    std::string productText = "Reader";
    std::string serial = "0001";
};

class ScriptedUsbDevice : public kernel::usb::UsbDeviceBackend {
public:
    explicit ScriptedUsbDevice(const ScriptedUsbIdentity& identity);
    ScriptedUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string productText);

    void Control(kernel::usb::TransferId id, const kernel::usb::SetupPacket& setup, std::vector<std::uint8_t> data,
                 kernel::usb::TransferDone done) override;
    void Transfer(kernel::usb::TransferId id, std::uint8_t endpoint, std::vector<std::uint8_t> data,
                  std::uint32_t length, kernel::usb::TransferDone done) override;
    bool Cancel(kernel::usb::TransferId id) override;
    void Abort(std::uint8_t endpoint) override;
    void ResetPort() override;
    void Unplugged() override;

    // Data the device sends on an IN endpoint (one packet per call).
    void QueueIn(std::uint8_t endpoint, std::vector<std::uint8_t> data);
    // What the device received on its OUT endpoint, packet by packet.
    std::vector<std::vector<std::uint8_t>> TakeOut();
    // The control requests it saw, as "type request value index" in hex.
    std::vector<std::string> ControlLog();
    // Packets queued for the IN endpoint and not yet taken.
    std::size_t Queued(std::uint8_t endpoint);
    int PortResets();
    int Aborts(std::uint8_t endpoint);
    std::uint8_t Configuration();

    // Waits (bounded) until this many IN transfers of the endpoint are waiting for data, exactly this
    // many packets are queued for it, at least this many packets arrived on the OUT endpoint (and are
    // not yet taken), or the port was reset this often.
    bool WaitForPendingIn(std::uint8_t endpoint, std::size_t count);
    bool WaitForQueued(std::uint8_t endpoint, std::size_t count);
    bool WaitForOut(std::size_t count);
    bool WaitForPortResets(int count);

private:
    void Serve(std::unique_lock<std::mutex>& lock, std::uint8_t endpoint);
    template <typename Condition>
    bool WaitFor(Condition condition);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> device_;
    std::vector<std::uint8_t> configuration_;
    std::map<int, std::string> strings_;
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> queued_;
    struct Waiting {
        kernel::usb::TransferId id;
        std::uint32_t length;
        kernel::usb::TransferDone done;
    };
    std::map<std::uint8_t, std::deque<Waiting>> waiting_;
    std::vector<std::vector<std::uint8_t>> out_;
    std::vector<std::string> controlLog_;
    std::map<std::uint8_t, int> aborts_;
    int portResets_ = 0;
    std::uint8_t configurationValue_ = 0;
};

}  // namespace testing_support
