// The PC/SC service's side of one reader's service bridge, played in the test's process: the service
// channel "\\.\vrnx_dev_NN\cardsvc", the bridge's kernel events, and a worker that fetches each
// request and answers it, by default as a reader with a simple card would (attributes, state, power,
// protocol, transmit). Not the service: no reader library, no request manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace testing_support {

class FakeServicePeer {
public:
    struct Request {
        std::uint8_t kind = 0;  // 10 first client, 11 last client, 0x55 forwarded control request
        std::uint32_t code = 0;
        std::vector<std::uint8_t> input;
    };
    struct Answer {
        std::int32_t status = 0;
        std::vector<std::uint8_t> data;
    };
    // A handler may answer a request itself; nullopt leaves it to the default answers.
    using Handler = std::function<std::optional<Answer>(const Request&)>;

    // The answer to a card command sent in the default answers.
    static inline const std::vector<std::uint8_t> kCardAnswer = {0x90, 0x00};
    static inline const std::vector<std::uint8_t> kAtr = {0x3B, 0x02, 0x14, 0x50};

    explicit FakeServicePeer(std::uint32_t port);
    ~FakeServicePeer();
    FakeServicePeer(const FakeServicePeer&) = delete;
    FakeServicePeer& operator=(const FakeServicePeer&) = delete;

    // Opens the channel and the events and starts answering; false with the Win32 error in Error().
    bool Start(Handler handler = {});
    // Stops answering and closes the channel (also when the device went away meanwhile).
    void Stop();
    // A card arrives or leaves: the default state answer changes and the card event is set.
    void InsertCard();
    void RemoveCard();

    std::vector<Request> Seen();
    DWORD Error() const { return error_; }
    // Whether the worker ended because the device refused its requests (it is gone).
    bool DeviceGone() const { return gone_; }

private:
    void Serve();
    Answer DefaultAnswer(const Request& request);

    std::uint32_t port_;
    Handler handler_;
    HANDLE channel_ = INVALID_HANDLE_VALUE;
    HANDLE waitForRequest_ = nullptr;
    HANDLE inserted_ = nullptr;
    HANDLE released_ = nullptr;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gone_{false};
    std::atomic<bool> present_{false};
    std::mutex mutex_;
    std::vector<Request> seen_;
    DWORD error_ = 0;
};

}  // namespace testing_support
