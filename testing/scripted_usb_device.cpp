#include "testing/scripted_usb_device.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace testing_support {

using kernel::usb::TransferDone;
using kernel::usb::TransferResult;
using kernel::usb::TransferStatus;

ScriptedUsbDevice::ScriptedUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string productText) {
    device_ = {18,   1,    0x10, 0x01, 0, 0, 0, 64, static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
               static_cast<std::uint8_t>(product), static_cast<std::uint8_t>(product >> 8), 0x00, 0x01, 1, 2, 3, 1};
    configuration_ = {9, 2, 39, 0, 1, 1, 0, 0x80, 50,
                      // interface 0, three endpoints
                      9, 4, 0, 0, 3, 0x0B, 0, 0, 0,
                      7, 5, 0x81, 3, 64, 0, 10,   // interrupt IN
                      7, 5, 0x82, 2, 64, 0, 0,    // bulk IN
                      7, 5, 0x02, 2, 64, 0, 0};   // bulk OUT
    strings_[1] = "KAVIRA";
    strings_[2] = productText;
    strings_[3] = "0001";
}

void ScriptedUsbDevice::Control(const kernel::usb::SetupPacket& setup, std::vector<std::uint8_t> data,
                                TransferDone done) {
    TransferResult result;
    {
        std::lock_guard lock(mutex_);
        char line[64];
        std::snprintf(line, sizeof line, "%02x %02x %04x %04x", setup.requestType, setup.request, setup.value,
                      setup.index);
        controlLog_.push_back(line);
        changed_.notify_all();
        std::uint8_t type = setup.value >> 8, index = setup.value & 0xFF;
        if (setup.request == kernel::usb::kGetDescriptor && (setup.requestType & 0x60) == 0) {
            if (type == 1) {
                result.data = device_;
            } else if (type == 2) {
                result.data = configuration_;
            } else if (type == 3 && index == 0) {
                result.data = {4, 3, 0x09, 0x04};
            } else if (type == 3 && strings_.count(index) != 0 && !strings_[index].empty()) {
                const std::string& text = strings_[index];
                result.data = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
                for (char c : text) {
                    result.data.push_back(static_cast<std::uint8_t>(c));
                    result.data.push_back(0);
                }
            } else {
                result.status = TransferStatus::Stall;
            }
            if (result.data.size() > setup.length) result.data.resize(setup.length);
        } else if (setup.request == kernel::usb::kSetConfiguration && setup.requestType == 0) {
            configurationValue_ = static_cast<std::uint8_t>(setup.value);
        } else if ((setup.requestType & 0x80) != 0) {
            // Class and vendor requests with data: the device answers with its request number, repeated.
            result.data.assign(setup.length, setup.request);
        } else {
            result.length = static_cast<std::uint32_t>(data.size());
        }
    }
    done(std::move(result));
}

void ScriptedUsbDevice::Transfer(std::uint8_t endpoint, std::vector<std::uint8_t> data, std::uint32_t length,
                                 TransferDone done) {
    std::unique_lock lock(mutex_);
    if ((endpoint & 0x80) == 0) {
        TransferResult result;
        result.length = static_cast<std::uint32_t>(data.size());
        out_.push_back(std::move(data));
        changed_.notify_all();
        lock.unlock();
        done(std::move(result));
        return;
    }
    waiting_[endpoint].push_back({length, std::move(done)});
    changed_.notify_all();
    Serve(lock, endpoint);
}

// Answers the oldest waiting IN transfer with the oldest queued packet; the answer is given
// outside the lock, as a device's completion comes from its own side.
void ScriptedUsbDevice::Serve(std::unique_lock<std::mutex>& lock, std::uint8_t endpoint) {
    auto& waiting = waiting_[endpoint];
    auto& queued = queued_[endpoint];
    if (waiting.empty() || queued.empty()) return;
    Waiting transfer = std::move(waiting.front());
    waiting.pop_front();
    TransferResult result;
    result.data = std::move(queued.front());
    queued.pop_front();
    if (result.data.size() > transfer.length) result.data.resize(transfer.length);
    lock.unlock();
    transfer.done(std::move(result));
    lock.lock();
}

void ScriptedUsbDevice::Abort(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    waiting_[endpoint].clear();
    ++aborts_[endpoint];
}

void ScriptedUsbDevice::ResetPort() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    ++portResets_;
    configurationValue_ = 0;
}

void ScriptedUsbDevice::Unplugged() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
}

void ScriptedUsbDevice::QueueIn(std::uint8_t endpoint, std::vector<std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    queued_[endpoint].push_back(std::move(data));
    Serve(lock, endpoint);
}

std::vector<std::vector<std::uint8_t>> ScriptedUsbDevice::TakeOut() {
    std::lock_guard lock(mutex_);
    return std::exchange(out_, {});
}

std::vector<std::string> ScriptedUsbDevice::ControlLog() {
    std::lock_guard lock(mutex_);
    return controlLog_;
}

bool ScriptedUsbDevice::WaitForPendingIn(std::uint8_t endpoint, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_[endpoint].size() >= count; });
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

}  // namespace testing_support
