/*
 * Plays the service end of a reader's request channel. Start opens the channel and three named
 * events and launches a worker, which fetches one request at a time, records it, takes the answer
 * from the handler or else from the defaults, and sends it back before fetching the next. The
 * test's thread changes the card state and reads the record while the worker runs, so these go
 * through an atomic and a mutex. The handles have no such guard: they are set before the worker
 * starts and closed after it is joined.
 */
#include "testing/fake_service_peer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/objects/access_rights.h"
#include "platform/client/objects/synch.h"
#include "platform/scard/smartcard_ioctl.h"
#include "platform/scard/winscard_types.h"
#include "rdrwire/raw_channel.h"

namespace testing_support {
namespace {

constexpr std::int32_t kStatusNotSupported = static_cast<std::int32_t>(0xC00000BBu);

// The bytes keep the machine's own order, so on a little-endian machine 8 becomes 08 00 00 00.
std::vector<std::uint8_t> Word(std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// The terminating NUL is counted in, so "VARNOX" gives seven bytes.
std::vector<std::uint8_t> Text(const char* text) { return {text, text + std::strlen(text) + 1}; }

}  // namespace

FakeServicePeer::FakeServicePeer(std::uint32_t port) : port_(port) {}

// Destroying a joinable std::thread ends the process, so the worker is joined here if the test did
// not call Stop. A second Stop finds no thread and no handles left.
FakeServicePeer::~FakeServicePeer() { Stop(); }

// Call Stop before starting again: assigning to worker_ while it is joinable ends the process.
// Requests recorded in an earlier run stay in seen_.
bool FakeServicePeer::Start(Handler handler) {
    handler_ = std::move(handler);
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\vrnx_dev_%02u\\cardsvc", static_cast<unsigned>(port_));
    channel_ = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (channel_ == INVALID_HANDLE_VALUE) {
        error_ = GetLastError();
        return false;
    }
    // OpenEventA opens and does not create, so the events must exist by now. SYNCHRONIZE allows
    // the worker's wait, EVENT_MODIFY_STATE the set and reset calls for the card events.
    auto open = [&](const char* prefix) {
        char event[96];
        std::snprintf(event, sizeof event, "Global\\%s%02u", prefix, static_cast<unsigned>(port_ % 100));
        return OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, event);
    };
    waitForRequest_ = open("CARDSVC_KERNEL_EVENT_WAIT_FOR_REQUEST_");
    inserted_ = open("CARDSVC_KERNEL_EVENT_CARD_INSERTED_");
    released_ = open("CARDSVC_KERNEL_EVENT_CARD_RELEASED_");
    if (waitForRequest_ == nullptr || inserted_ == nullptr || released_ == nullptr) {
        error_ = GetLastError();
        Stop();
        return false;
    }
    stop_ = false;
    gone_ = false;
    worker_ = std::thread([this] { Serve(); });
    return true;
}

void FakeServicePeer::Stop() {
    stop_ = true;
    // The worker uses the channel and the wait event until it ends, so it is joined before they
    // are closed.
    if (worker_.joinable()) worker_.join();
    for (HANDLE* event : {&waitForRequest_, &inserted_, &released_})
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
    if (channel_ != INVALID_HANDLE_VALUE) CloseHandle(channel_);
    channel_ = INVALID_HANDLE_VALUE;
}

void FakeServicePeer::InsertCard() {
    // The state changes before the event is set, so whoever wakes on the event and asks for the
    // state gets the new one.
    present_ = true;
    ResetEvent(released_);
    SetEvent(inserted_);
}

void FakeServicePeer::RemoveCard() {
    present_ = false;
    ResetEvent(inserted_);
    SetEvent(released_);
}

std::vector<FakeServicePeer::Request> FakeServicePeer::Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

void FakeServicePeer::Serve() {
    std::vector<std::uint8_t> buffer(rdrwire::kServiceFetchSize);
    // The flag is read once a round and the wait lasts at most 20 ms, so Stop is held up by about
    // that much plus any request in progress.
    while (!stop_) {
        // The peer also looks when its wait ends unwoken: the device's end need not wake it (the
        // last client's notice may come and be answered before the device goes).
        WaitForSingleObject(waitForRequest_, 20);
        DWORD got = 0;
        if (!DeviceIoControl(channel_, rdrwire::IOCTL_SCBRIDGE_GET_REQUEST, nullptr, 0, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            // Nothing waits (STATUS_NO_MORE_ENTRIES), or the device left: its requests fail from
            // now on, and the peer lets go of it.
            if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED || GetLastError() == ERROR_INVALID_HANDLE) {
                gone_ = true;
                return;
            }
            continue;
        }
        Request request;
        if (got >= 1) request.kind = buffer[0];
        // The code sits at offset 4 and the input starts at 8: a 12-byte request carries 4 bytes
        // of input. A shorter one than 8 bytes keeps code 0 and an empty input.
        if (got >= 8) {
            std::memcpy(&request.code, buffer.data() + 4, 4);
            request.input.assign(buffer.begin() + 8, buffer.begin() + got);
        }
        {
            // The lock covers just the append, so a handler may call Seen() itself and finds its
            // own request already there.
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
        }
        std::optional<Answer> answer = handler_ ? handler_(request) : std::nullopt;
        if (!answer) answer = DefaultAnswer(request);
        std::vector<std::uint8_t> reply = Word(static_cast<std::uint32_t>(answer->status));
        reply.insert(reply.end(), answer->data.begin(), answer->data.end());
        DWORD none = 0;
        if (!DeviceIoControl(channel_, rdrwire::IOCTL_SCBRIDGE_PUT_ANSWER, reply.data(), static_cast<DWORD>(reply.size()),
                             nullptr, 0, &none, nullptr) &&
            GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
            gone_ = true;
            return;
        }
    }
}

FakeServicePeer::Answer FakeServicePeer::DefaultAnswer(const Request& request) {
    if (request.kind != rdrwire::kBridgeForward) return {0, {}};
    std::uint32_t argument = 0;
    // An input of fewer than four bytes leaves the argument at 0.
    if (request.input.size() >= 4) std::memcpy(&argument, request.input.data(), 4);
    switch (request.code) {
        case scard::IOCTL_SMARTCARD_GET_ATTRIBUTE:
            if (argument == scard::SCARD_ATTR_VENDOR_NAME) return {0, Text("VARNOX")};
            if (argument == scard::SCARD_ATTR_VENDOR_IFD_TYPE) return {0, Text("Virtual Reader")};
            if (argument == scard::SCARD_ATTR_DEVICE_UNIT) return {0, Word(port_)};
            return {kStatusNotSupported, {}};
        case scard::IOCTL_SMARTCARD_GET_STATE:
            return {0, Word(present_ ? scard::SCARD_PRESENT : scard::SCARD_ABSENT)};
        case scard::IOCTL_SMARTCARD_POWER:
            return {0, argument == scard::SCARD_POWER_DOWN ? std::vector<std::uint8_t>{} : kAtr};
        case scard::IOCTL_SMARTCARD_SET_PROTOCOL:
            return {0, Word(SCARD_PROTOCOL_T1)};
        // The reply is a protocol word, a length word of 8 for these two words together, and the
        // card's answer: 4 + 4 + 2 = 10 bytes.
        case scard::IOCTL_SMARTCARD_TRANSMIT: {
            std::vector<std::uint8_t> out = Word(SCARD_PROTOCOL_T1);
            auto header = Word(8);
            out.insert(out.end(), header.begin(), header.end());
            out.insert(out.end(), kCardAnswer.begin(), kCardAnswer.end());
            return {0, out};
        }
        default:
            return {kStatusNotSupported, {}};
    }
}

}  // namespace testing_support
