/*
 * Plays the device side of a USB reader from memory: descriptor requests are answered from tables,
 * out transfers are recorded, and in transfers are paired with packets a test has queued. A packet
 * and a transfer may come in either order; whichever arrives second makes Serve match them, first
 * in, first out on each endpoint. One mutex guards the shared state, and completion callbacks run
 * with it released so that they may call back into the reader. Changes that can satisfy a bounded
 * wait signal one condition variable.
 */
#include "rdrwire/fake_usb_reader.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace rdrwire_test {

using kernel::usb::SetupPacket;
using kernel::usb::TransferDone;
using kernel::usb::TransferResult;
using kernel::usb::TransferStatus;

FakeUsbReader::FakeUsbReader(std::uint16_t product, std::string productText, std::string serial) {
    // Two-byte fields go low byte first, so product 0x0300 is stored as 00 03. An empty text gets
    // string index 0, which tells the host there is no such string.
    device_ = {18,
               1,
               0x10,
               0x01,
               0,
               0,
               0,
               8,
               0x2B,  // vendor 0x4E2B
               0x4E,
               static_cast<std::uint8_t>(product & 0xFF),
               static_cast<std::uint8_t>(product >> 8),
               0x23,
               0x01,
               1,
               static_cast<std::uint8_t>(productText.empty() ? 0 : 2),
               static_cast<std::uint8_t>(serial.empty() ? 0 : 3),
               1};
    // The total length must match the table: 9 + 9 + 3 * 7 = 39. Adding an endpoint changes both
    // that byte and the interface's endpoint count.
    configuration_ = {9, 2, 39,   0, 1,  1,    0,  0x80, 50,  // configuration
                      9, 4, 0,    0, 3,  0xFF, 0,  0,    0,   // interface 0, three endpoints
                      7, 5, 0x81, 3, 64, 0,    10,            // interrupt in
                      7, 5, 0x82, 2, 64, 0,    0,             // bulk in
                      7, 5, 0x02, 2, 64, 0,    0};            // bulk out
    // The keys are the string indexes that the device descriptor names: 1, 2 and 3.
    strings_[1] = "Kavira";
    if (!productText.empty()) strings_[2] = productText;
    if (!serial.empty()) strings_[3] = serial;
}

void FakeUsbReader::Control(const SetupPacket& setup, std::vector<std::uint8_t>, TransferDone done) {
    TransferResult result;
    {
        std::lock_guard lock(mutex_);
        char line[64];
        std::snprintf(line, sizeof line, "%02x %02x %04x %04x", setup.requestType, setup.request, setup.value,
                      setup.index);
        controlLog_.push_back(line);
        changed_.notify_all();
        // A zero in the type bits 0x60 means a standard request. Any other request is only logged
        // and completes with the default result.
        if (setup.request == kernel::usb::kGetDescriptor && (setup.requestType & 0x60) == 0) {
            // The descriptor type is the high byte and the index the low one: 0x0302 asks for
            // string 2.
            int type = setup.value >> 8;
            int index = setup.value & 0xFF;
            if (type == 1) {
                result.data = device_;
            } else if (type == 2) {
                result.data = configuration_;
            } else if (type == 3 && index == 0) {
                // String 0 is the list of languages, here just 0x0409, US English.
                result.data = {4, 3, 0x09, 0x04};
            } else if (type == 3 && strings_.count(index) != 0) {
                const std::string& text = strings_[index];
                // The length byte counts this two-byte header and two bytes a character, so
                // "Kavira" gives 2 + 2 * 6 = 14. It can describe at most 126 characters.
                result.data = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
                for (char c : text) {
                    result.data.push_back(static_cast<std::uint8_t>(c));
                    result.data.push_back(0);
                }
            } else {
                result.status = TransferStatus::Stall;
            }
            // A host may ask for less than the whole: a 9-byte read of the configuration gets its
            // header, from which it learns the full 39.
            if (result.data.size() > setup.length) result.data.resize(setup.length);
        }
    }
    done(std::move(result));
}

void FakeUsbReader::Transfer(std::uint8_t endpoint, std::vector<std::uint8_t> data, std::uint32_t length,
                             TransferDone done) {
    if ((endpoint & 0x80) == 0) {
        TransferResult result;
        // The size is read before the data is moved into the record.
        result.length = static_cast<std::uint32_t>(data.size());
        {
            std::lock_guard lock(mutex_);
            out_.push_back(std::move(data));
            changed_.notify_all();
        }
        done(std::move(result));
        return;
    }
    std::unique_lock lock(mutex_);
    waiting_[endpoint].push_back({length, std::move(done)});
    changed_.notify_all();
    Serve(lock, endpoint);
}

void FakeUsbReader::Serve(std::unique_lock<std::mutex>& lock, std::uint8_t endpoint) {
    while (!waiting_[endpoint].empty() && !queued_[endpoint].empty()) {
        Waiting waiting = std::move(waiting_[endpoint].front());
        waiting_[endpoint].pop_front();
        TransferResult result;
        result.data = std::move(queued_[endpoint].front());
        queued_[endpoint].pop_front();
        // A packet serves one transfer only; what exceeds the requested length is dropped, not
        // kept for the next.
        if (result.data.size() > waiting.length) result.data.resize(waiting.length);
        changed_.notify_all();
        // The callback may submit the next transfer, which takes this mutex. Both queues can
        // change meanwhile, so the loop tests them again.
        lock.unlock();
        waiting.done(std::move(result));
        lock.lock();
    }
}

// Waiting transfers are dropped without running their callbacks; queued packets stay for later
// transfers.
void FakeUsbReader::Abort(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    waiting_[endpoint].clear();
    changed_.notify_all();
}

void FakeUsbReader::ResetPort() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    ++portResets_;
    changed_.notify_all();
}

void FakeUsbReader::Unplugged() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    changed_.notify_all();
}

void FakeUsbReader::QueueIn(std::uint8_t endpoint, std::vector<std::uint8_t> packet) {
    std::unique_lock lock(mutex_);
    queued_[endpoint].push_back(std::move(packet));
    changed_.notify_all();
    Serve(lock, endpoint);
}

std::vector<std::vector<std::uint8_t>> FakeUsbReader::TakeOut() {
    std::lock_guard lock(mutex_);
    return std::exchange(out_, {});
}

std::vector<std::string> FakeUsbReader::ControlLog() {
    std::lock_guard lock(mutex_);
    return controlLog_;
}

// The condition runs with the mutex held, so it may read the fields directly but must not call a
// method that locks. False means it still did not hold after 20 seconds.
template <typename Condition>
bool FakeUsbReader::WaitFor(Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), condition);
}

bool FakeUsbReader::WaitForPendingIn(std::uint8_t endpoint, std::size_t count) {
    return WaitFor([&] { return waiting_[endpoint].size() >= count; });
}

// Waits for an exact count, so 0 waits for the queue to drain. The last packet's callback may
// still be running then.
bool FakeUsbReader::WaitForQueued(std::uint8_t endpoint, std::size_t count) {
    return WaitFor([&] { return queued_[endpoint].size() == count; });
}

// Counts only what arrived since the last TakeOut, which empties the record.
bool FakeUsbReader::WaitForOut(std::size_t count) {
    return WaitFor([&] { return out_.size() >= count; });
}

bool FakeUsbReader::WaitForPortResets(int count) {
    return WaitFor([&] { return portResets_ >= count; });
}

std::size_t FakeUsbReader::Queued(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    return queued_[endpoint].size();
}

}  // namespace rdrwire_test
