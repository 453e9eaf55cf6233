// For tests that run the kernel's I/O manager in their own process: the answers to the requests they
// submit as a process's device channel would, and the teardown check that nothing is left in the
// kernel. Tests against a root's system host use testing/kernel_fixture.h instead.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/kernel/io_manager.h"
#include "testing/eventually.h"

namespace testing_support {

// The answers of submitted requests, by cookie.
class DeviceAnswers : public kernel::ReplySink {
public:
    struct Answer {
        NTSTATUS status = 0;
        std::uint64_t information = 0;
        std::vector<std::uint8_t> data;
    };
    void Send(const syshost::DeviceReplyHeader& header, const std::uint8_t* data, std::size_t length) override {
        std::lock_guard lock(mutex_);
        answers_[header.cookie] = {header.status, header.information, std::vector<std::uint8_t>(data, data + length)};
        changed_.notify_all();
    }
    // The answer, taken; status 0xDEADBEEF when none came within the bound.
    Answer Wait(std::uint64_t cookie) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.count(cookie) != 0; }))
            return {static_cast<NTSTATUS>(0xDEADBEEF), 0, {}};
        Answer answer = std::move(answers_[cookie]);
        answers_.erase(cookie);
        return answer;
    }
    bool Has(std::uint64_t cookie) {
        std::lock_guard lock(mutex_);
        return answers_.count(cookie) != 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Answer> answers_;
};

// A request as a process's device channel brings it.
inline kernel::DeviceRequest MakeDeviceRequest(syshost::DeviceOp op, std::uint32_t handle, std::uint64_t cookie,
                                               std::uint32_t code, std::vector<std::uint8_t> input,
                                               std::uint32_t outLength, std::vector<std::uint8_t> output = {},
                                               std::uint64_t offset = 0) {
    kernel::DeviceRequest request;
    request.header.op = static_cast<std::uint32_t>(op);
    request.header.handle = handle;
    request.header.cookie = cookie;
    request.header.code = code;
    request.header.inLength = static_cast<std::uint32_t>(input.size());
    request.header.outLength = outLength;
    request.header.offset = offset;
    request.input = std::move(input);
    request.output = std::move(output);
    return request;
}

// The teardown check, once the test's devices are unplugged: drivers unload and system threads end on
// workers, so it looks (bounded) until they and the requests are gone; then nothing of any kind may
// be left.
inline void ExpectKernelEmpty(kernel::IoManager& io) {
    kernel::KernelCounts counts;
    Eventually([&] {
        counts = io.Count();
        return counts.drivers == 0 && counts.irps == 0 && counts.threads == 0;
    });
    EXPECT_EQ(counts.irps + counts.links + counts.interfaces + counts.threads + counts.poolBlocks + counts.devices +
                  counts.files + counts.faults + counts.drivers,
              0u)
        << counts.detail;
}

}  // namespace testing_support
