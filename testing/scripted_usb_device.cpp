/*
 * Plays a USB device in memory. Control requests are answered at once from the descriptors built
 * in the constructor; OUT data is kept until the test takes it. An IN transfer waits until a
 * packet is queued for its endpoint: Transfer and QueueIn each add their half and let Serve pair
 * them, so either may come first. The state is shared between the test's and the driver's threads
 * under mutex_, and changed_ wakes the bounded waits. Completions run with the mutex released, so
 * they may call the device again.
 */
#include "testing/scripted_usb_device.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace testing_support {

using kernel::usb::TransferDone;
using kernel::usb::TransferResult;
using kernel::usb::TransferStatus;

ScriptedUsbDevice::ScriptedUsbDevice(const ScriptedUsbIdentity& identity) {
    // Descriptors hold 16-bit numbers low byte first: vendor 0x4E2B goes out as 2B 4E.
    auto low = [](std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFF); };
    auto high = [](std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); };
    device_ = {18, 1, 0x10, 0x01, 0, 0, 0, identity.maxPacketSize0,
               low(identity.vendor), high(identity.vendor), low(identity.product), high(identity.product),
               low(identity.release), high(identity.release),
               1, static_cast<std::uint8_t>(identity.productText.empty() ? 0 : 2),
               static_cast<std::uint8_t>(identity.serial.empty() ? 0 : 3), 1};
    // The 39 is the length of the whole block, 9 + 9 + 3 * 7; it must follow when an endpoint or
    // interface is added, as must the endpoint count 3.
    configuration_ = {9, 2, 39, 0, 1, 1, 0, 0x80, 50,
                      // interface 0, three endpoints
                      9, 4, 0, 0, 3, identity.interfaceClass, 0, 0, 0,
                      7, 5, 0x81, 3, 64, 0, 10,   // interrupt IN
                      7, 5, 0x82, 2, 64, 0, 0,    // bulk IN
                      7, 5, 0x02, 2, 64, 0, 0};   // bulk OUT
    strings_[1] = identity.manufacturer;
    if (!identity.productText.empty()) strings_[2] = identity.productText;
    if (!identity.serial.empty()) strings_[3] = identity.serial;
}

ScriptedUsbDevice::ScriptedUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string productText)
    : ScriptedUsbDevice(ScriptedUsbIdentity{.vendor = vendor, .product = product, .productText = std::move(productText)}) {}

// The transfer id is not needed: the request is complete before this returns, so there is nothing
// to cancel.
void ScriptedUsbDevice::Control(kernel::usb::TransferId, const kernel::usb::SetupPacket& setup,
                                std::vector<std::uint8_t> data, TransferDone done) {
    TransferResult result;
    {
        std::lock_guard lock(mutex_);
        char line[64];
        std::snprintf(line, sizeof line, "%02x %02x %04x %04x", setup.requestType, setup.request, setup.value,
                      setup.index);
        controlLog_.push_back(line);
        changed_.notify_all();
        // The value carries the descriptor type above the index: 0x0302 asks for string 2.
        std::uint8_t type = setup.value >> 8, index = setup.value & 0xFF;
        // The 0x60 bits are zero for standard requests only; a class or vendor request with the
        // same number falls through to the echo below.
        if (setup.request == kernel::usb::kGetDescriptor && (setup.requestType & 0x60) == 0) {
            if (type == 1) {
                result.data = device_;
            } else if (type == 2) {
                result.data = configuration_;
            } else if (type == 3 && index == 0) {
                // String 0 is the list of languages, here just 0x0409 (US English); the language
                // asked for with the other strings is not looked at.
                result.data = {4, 3, 0x09, 0x04};
            } else if (type == 3 && strings_.count(index) != 0 && !strings_[index].empty()) {
                const std::string& text = strings_[index];
                // Two header bytes, then two per character: "Reader" gives 14. The length must fit
                // one byte, so a text has at most 126 characters, and the zero high bytes suit
                // plain ASCII.
                result.data = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
                for (char c : text) {
                    result.data.push_back(static_cast<std::uint8_t>(c));
                    result.data.push_back(0);
                }
            } else {
                // Also the answer for a string left out of the identity, such as index 3 without a
                // serial.
                result.status = TransferStatus::Stall;
            }
            // A host may ask for the first 9 bytes of the configuration to learn its full length,
            // then for all 39.
            if (result.data.size() > setup.length) result.data.resize(setup.length);
        } else if (setup.request == kernel::usb::kSetConfiguration && setup.requestType == 0) {
            configurationValue_ = static_cast<std::uint8_t>(setup.value);
        } else if ((setup.requestType & 0x80) != 0) {
            // Class and vendor requests with data: the device answers with its request number, repeated.
            result.data.assign(setup.length, setup.request);
        } else {
            // Requests that send data to the device, or have none, succeed with everything
            // accepted.
            result.length = static_cast<std::uint32_t>(data.size());
        }
    }
    done(std::move(result));
}

void ScriptedUsbDevice::Transfer(kernel::usb::TransferId id, std::uint8_t endpoint, std::vector<std::uint8_t> data,
                                 std::uint32_t length, TransferDone done) {
    std::unique_lock lock(mutex_);
    if ((endpoint & 0x80) == 0) {
        TransferResult result;
        // Taken before the move below empties data.
        result.length = static_cast<std::uint32_t>(data.size());
        out_.push_back(std::move(data));
        changed_.notify_all();
        lock.unlock();
        done(std::move(result));
        return;
    }
    // Goes behind the older transfers even when a packet is ready, so that Serve keeps the order.
    waiting_[endpoint].push_back({id, length, std::move(done)});
    changed_.notify_all();
    Serve(lock, endpoint);
}

// Answers the waiting IN transfers, oldest first, with the queued packets, oldest first; each answer
// is given outside the lock, as a device's completion comes from its own side.
void ScriptedUsbDevice::Serve(std::unique_lock<std::mutex>& lock, std::uint8_t endpoint) {
    // Looked up again after each answer: a port reset or unplug meanwhile clears the waiting lists.
    while (!waiting_[endpoint].empty() && !queued_[endpoint].empty()) {
        // Taken off the list before the lock is released: a Cancel during the answer then finds
        // nothing and returns false, and done runs once.
        Waiting transfer = std::move(waiting_[endpoint].front());
        waiting_[endpoint].pop_front();
        TransferResult result;
        result.data = std::move(queued_[endpoint].front());
        queued_[endpoint].pop_front();
        // One packet answers one transfer; what exceeds the asked length is dropped, not kept for
        // the next.
        if (result.data.size() > transfer.length) result.data.resize(transfer.length);
        changed_.notify_all();
        lock.unlock();
        transfer.done(std::move(result));
        lock.lock();
    }
}

// True means the transfer was still waiting and its done will not be called; false, that it is
// unknown or already being answered.
bool ScriptedUsbDevice::Cancel(kernel::usb::TransferId id) {
    std::lock_guard lock(mutex_);
    for (auto& [endpoint, waiting] : waiting_) {
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->id != id) continue;
            waiting.erase(it);
            changed_.notify_all();
            return true;
        }
    }
    return false;
}

// Drops the waiting transfers without calling their done; packets queued for the endpoint stay for
// later transfers.
void ScriptedUsbDevice::Abort(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    waiting_[endpoint].clear();
    ++aborts_[endpoint];
    changed_.notify_all();
}

void ScriptedUsbDevice::ResetPort() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    ++portResets_;
    // Back to unconfigured, as after a real reset; queued packets, OUT data and the control log
    // survive.
    configurationValue_ = 0;
    changed_.notify_all();
}

void ScriptedUsbDevice::Unplugged() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    changed_.notify_all();
}

// May run a waiting transfer's done on the calling thread before it returns.
void ScriptedUsbDevice::QueueIn(std::uint8_t endpoint, std::vector<std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    queued_[endpoint].push_back(std::move(data));
    changed_.notify_all();
    Serve(lock, endpoint);
}

std::vector<std::vector<std::uint8_t>> ScriptedUsbDevice::TakeOut() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so WaitForOut counts from zero again after this.
    return std::exchange(out_, {});
}

std::vector<std::string> ScriptedUsbDevice::ControlLog() {
    std::lock_guard lock(mutex_);
    return controlLog_;
}


std::size_t ScriptedUsbDevice::Queued(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    return queued_[endpoint].size();
}

int ScriptedUsbDevice::PortResets() {
    std::lock_guard lock(mutex_);
    return portResets_;
}

int ScriptedUsbDevice::Aborts(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    return aborts_[endpoint];
}

std::uint8_t ScriptedUsbDevice::Configuration() {
    std::lock_guard lock(mutex_);
    return configurationValue_;
}

template <typename Condition>
bool ScriptedUsbDevice::WaitFor(Condition condition) {
    std::unique_lock lock(mutex_);
    // The condition is checked under the lock before sleeping, so a change made earlier is not
    // missed; false after 20 seconds without it.
    return changed_.wait_for(lock, std::chrono::seconds(20), condition);
}

bool ScriptedUsbDevice::WaitForPendingIn(std::uint8_t endpoint, std::size_t count) {
    return WaitFor([&] { return waiting_[endpoint].size() >= count; });
}

// A count of 0 waits until the packets are taken, which is before the last transfer's done has
// run.
bool ScriptedUsbDevice::WaitForQueued(std::uint8_t endpoint, std::size_t count) {
    return WaitFor([&] { return queued_[endpoint].size() == count; });
}

bool ScriptedUsbDevice::WaitForOut(std::size_t count) {
    return WaitFor([&] { return out_.size() >= count; });
}

// Counts from construction: a second reset is awaited with 2.
bool ScriptedUsbDevice::WaitForPortResets(int count) {
    return WaitFor([&] { return portResets_ >= count; });
}

}  // namespace testing_support
