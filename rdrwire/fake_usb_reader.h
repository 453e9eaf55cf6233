// A USB reader for the driver's tests, in the I/O manager's process: the descriptors of a reader with
// an interrupt-in (0x81), a bulk-in (0x82) and a bulk-out (0x02) pipe, packets a test queues for the
// in pipes (an in transfer waits until there is one), what arrived on the out pipe, the control
// requests it saw and the port resets.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/usb_device_backend.h"

namespace rdrwire_test {

class FakeUsbReader : public kernel::usb::UsbDeviceBackend {
public:
    FakeUsbReader(std::uint16_t product, std::string productText, std::string serial);

    void Control(const kernel::usb::SetupPacket& setup, std::vector<std::uint8_t> data,
                 kernel::usb::TransferDone done) override;
    void Transfer(std::uint8_t endpoint, std::vector<std::uint8_t> data, std::uint32_t length,
                  kernel::usb::TransferDone done) override;
    void Abort(std::uint8_t endpoint) override;
    void ResetPort() override;
    void Unplugged() override;

    void QueueIn(std::uint8_t endpoint, std::vector<std::uint8_t> packet);
    std::vector<std::vector<std::uint8_t>> TakeOut();
    std::vector<std::string> ControlLog();
    // Waits (bounded) until the condition on the reader holds.
    bool WaitForPendingIn(std::uint8_t endpoint, std::size_t count);
    bool WaitForQueued(std::uint8_t endpoint, std::size_t count);
    bool WaitForOut(std::size_t count);
    bool WaitForPortResets(int count);
    std::size_t Queued(std::uint8_t endpoint);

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
        std::uint32_t length;
        kernel::usb::TransferDone done;
    };
    std::map<std::uint8_t, std::deque<Waiting>> waiting_;
    std::vector<std::vector<std::uint8_t>> out_;
    std::vector<std::string> controlLog_;
    int portResets_ = 0;
};

}  // namespace rdrwire_test
