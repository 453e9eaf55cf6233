// The service bridge and card tracking: a fake service that plays the PC/SC service's side of the
// service channel (wait for the request event, fetch, answer), and smart-card clients that send
// the requests a smart-card subsystem sends.
#include <functional>
#include <optional>

#include "testing/fake_clock.h"
#include "testing/rdrwire/test_fixture.h"

namespace {

using namespace rdrwire_test;

constexpr std::uint32_t IOCTL_SMARTCARD_GET_ATTRIBUTE = 0x310008;
constexpr std::uint32_t IOCTL_SMARTCARD_TRANSMIT = 0x310014;
constexpr std::uint32_t IOCTL_SMARTCARD_POWER = 0x310004;
constexpr std::uint32_t IOCTL_SMARTCARD_GET_STATE = 0x310038;
constexpr std::uint32_t IOCTL_SMARTCARD_SET_ATTRIBUTE = 0x31000C;
constexpr std::uint32_t IOCTL_SMARTCARD_EJECT = 0x31003C;
constexpr std::uint32_t IOCTL_SMARTCARD_SWALLOW = 0x310040;
constexpr std::uint32_t IOCTL_SMARTCARD_GET_LAST_ERROR = 0x31003C + 0x40;
constexpr std::uint32_t kRaw = 4;
constexpr std::uint32_t kService = 5;

PKEVENT OpenNamedEvent(const std::u16string& name, HANDLE* handle) {
    std::u16string full = u"\\BaseNamedObjects\\" + name;
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, full.c_str());
    return IoCreateNotificationEvent(&text, handle);
}

std::uint32_t Word(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

Bytes Answer(NTSTATUS status, Bytes data = {}) {
    Bytes answer(4 + data.size());
    std::memcpy(answer.data(), &status, 4);
    for (std::size_t i = 0; i < data.size(); ++i) answer[4 + i] = data[i];
    return answer;
}

class Bridge : public Rdrwire {
protected:
    void SetUp() override {
        Rdrwire::SetUp();
        // The smart-card clients here play the smart-card service, which runs as the host's user.
        process_.uid = static_cast<std::uint32_t>(::geteuid());
        process_.gid = static_cast<std::uint32_t>(::getegid());
        reader_ = Plug();
        ASSERT_EQ(Open(kRaw, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    }
    void TearDown() override {
        StopService();
        for (HANDLE handle : {requestHandle_, insertedHandle_, releasedHandle_})
            if (handle != nullptr) ZwClose(handle);
        Rdrwire::TearDown();
    }

    // The service: opens its channel through the service link, then fetches and answers on a
    // thread until told to stop; `answer` makes the answer from the request.
    void StartService(std::function<Bytes(const Bytes&)> answer) {
        ASSERT_EQ(OpenAs(service_, kService, "vrnx_dev_52\\cardsvc"), STATUS_SUCCESS);
        request_ = OpenNamedEvent(u"CARDSVC_KERNEL_EVENT_WAIT_FOR_REQUEST_52", &requestHandle_);
        inserted_ = OpenNamedEvent(u"CARDSVC_KERNEL_EVENT_CARD_INSERTED_52", &insertedHandle_);
        released_ = OpenNamedEvent(u"CARDSVC_KERNEL_EVENT_CARD_RELEASED_52", &releasedHandle_);
        ASSERT_NE(request_, nullptr);
        running_ = true;
        worker_ = std::thread([this, answer] {
            while (running_) {
                LARGE_INTEGER timeout;
                timeout.QuadPart = -10000LL * 20;
                if (KeWaitForSingleObject(request_, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
                    continue;
                Bytes request;
                if (!FetchRequest(request)) continue;
                {
                    std::lock_guard lock(seenMutex_);
                    seen_.push_back(request);
                }
                if (!answering_) continue;
                Wait(SubmitAs(service_, syshost::DeviceOp::Control, kService,
                              rdrwire::IOCTL_SCBRIDGE_PUT_ANSWER, answer(request)));
            }
        });
    }
    // One fetch on the service channel; false when the slot held no request.
    bool FetchRequest(Bytes& request) {
        auto fetched = Wait(SubmitAs(service_, syshost::DeviceOp::Control, kService,
                                     rdrwire::IOCTL_SCBRIDGE_GET_REQUEST, {}, rdrwire::kServiceFetchSize));
        if (fetched.status != STATUS_SUCCESS) return false;
        request.assign(fetched.data.begin(), fetched.data.begin() + static_cast<long>(fetched.information));
        return true;
    }
    void StopService() {
        running_ = false;
        if (worker_.joinable()) worker_.join();
    }
    std::vector<Bytes> Seen() {
        std::lock_guard lock(seenMutex_);
        return seen_;
    }
    // Sends two presence requests on a client handle: the one that came second is refused as busy;
    // the cookie of the one that waits (in the driver's hands once the other is refused).
    std::uint64_t PendingTracking(std::uint32_t handle = 6) {
        auto first = Submit(syshost::DeviceOp::Control, handle, rdrwire::IOCTL_SMARTCARD_IS_PRESENT);
        auto second = Submit(syshost::DeviceOp::Control, handle, rdrwire::IOCTL_SMARTCARD_IS_PRESENT);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answers_->Has(first) && !answers_->Has(second) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        auto refused = answers_->Has(first) ? first : second;
        EXPECT_EQ(Wait(refused).status, STATUS_DEVICE_BUSY);
        return refused == first ? second : first;
    }
    // Fetches by hand (no service worker running), looking again until a request is there; false
    // when none came within the bound.
    bool FetchWhenThere(Bytes& request) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!FetchRequest(request))
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }
    NTSTATUS PutAnswer(Bytes answer) {
        return Wait(SubmitAs(service_, syshost::DeviceOp::Control, kService, rdrwire::IOCTL_SCBRIDGE_PUT_ANSWER,
                             std::move(answer)))
            .status;
    }
    // Until the forward sent meanwhile waits in the slot for the service (bounded).
    bool ForwardWaiting() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (KeReadStateEvent(request_) == 0)
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }
    std::vector<Bytes> SeenKind(std::uint8_t kind) {
        std::vector<Bytes> result;
        for (const Bytes& request : Seen())
            if (!request.empty() && request[0] == kind) result.push_back(request);
        return result;
    }

    std::shared_ptr<ScriptedUsbDevice> reader_;
    PKEVENT request_ = nullptr;
    PKEVENT inserted_ = nullptr;
    PKEVENT released_ = nullptr;
    HANDLE requestHandle_ = nullptr;
    HANDLE insertedHandle_ = nullptr;
    HANDLE releasedHandle_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> answering_{true};
    std::thread worker_;
    std::mutex seenMutex_;
    std::vector<Bytes> seen_;
    // The bridge's watch thread may come to its wait on the test clock a moment after the test moved
    // the clock (a slow build): time moves on until the request ends, by at most the bound once more.
    void AdvanceUntilAnswered(testing_support::FakeClock& clock, std::uint64_t cookie) {
        for (int more = 0; more < 300 && !answers_->Has(cookie); ++more) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!answers_->Has(cookie)) clock.Advance(100);
        }
    }
    // A test clock outlives the teardown: the bridge's threads may be in a wait on it until the
    // reader is unplugged.
    std::optional<testing_support::FakeClock> clock_;
};

// Echoes the request's input after a success status.
Bytes Echo(const Bytes& request) {
    if (request.size() < 8) return Answer(STATUS_SUCCESS);
    return Answer(STATUS_SUCCESS, Bytes(request.begin() + 8, request.end()));
}

TEST_F(Bridge, EveryRequestKindIsForwardedAndAnswered) {
    StartService([](const Bytes& request) {
        std::uint32_t code = request.size() >= 8 ? Word(request, 4) : 0;
        if (code == 0x310008) return Answer(STATUS_SUCCESS, {1, 2, 3, 4, 5});
        if (code == IOCTL_SMARTCARD_GET_STATE) return Answer(static_cast<NTSTATUS>(0xC0000001u));
        if (code == IOCTL_SMARTCARD_EJECT) return Answer(STATUS_SUCCESS, Bytes(10, 7));
        if (code == IOCTL_SMARTCARD_SWALLOW) return Answer(STATUS_PENDING);
        return Echo(request);
    });
    ASSERT_EQ(Open(6, "rdrwireu01"), STATUS_SUCCESS);
    ASSERT_EQ(SeenKind(rdrwire::kBridgeFirstClient).size(), 1u);
    EXPECT_EQ(SeenKind(rdrwire::kBridgeFirstClient)[0], (Bytes{10, 0}));

    auto attribute = Control(6, IOCTL_SMARTCARD_GET_ATTRIBUTE, {0x03, 0x01, 0x01, 0x00}, 32);
    EXPECT_EQ(attribute.status, STATUS_SUCCESS);
    EXPECT_EQ(attribute.information, 5u);
    EXPECT_EQ(Bytes(attribute.data.begin(), attribute.data.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
    auto forwarded = SeenKind(rdrwire::kBridgeForward);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0], (Bytes{0x55, 0x0E, 0x00, 0x00, 0x08, 0x00, 0x31, 0x00, 0x03, 0x01, 0x01, 0x00}));

    // Each request kind a smart-card subsystem sends reaches the service with its code and input.
    for (std::uint32_t code : {IOCTL_SMARTCARD_POWER, IOCTL_SMARTCARD_SET_ATTRIBUTE, IOCTL_SMARTCARD_TRANSMIT,
                               IOCTL_SMARTCARD_GET_LAST_ERROR}) {
        Bytes input = {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(code)};
        auto answer = Control(6, code, input, 64);
        EXPECT_EQ(answer.status, STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(answer.information, input.size());
        EXPECT_EQ(Word(SeenKind(rdrwire::kBridgeForward).back(), 4), code);
    }
    // The old set-protocol code goes on as the new one.
    EXPECT_EQ(Control(6, rdrwire::IOCTL_SMARTCARD_SET_PROTOCOL_OLD, {1, 0, 0, 0}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(Word(SeenKind(rdrwire::kBridgeForward).back(), 4), rdrwire::IOCTL_SMARTCARD_SET_PROTOCOL_NEW);
    // A 4-byte answer: its status, no data; an answer longer than the output: too small; a
    // pending status is no answer.
    auto state = Control(6, IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(state.status, static_cast<NTSTATUS>(0xC0000001u));
    EXPECT_EQ(state.information, 0u);
    EXPECT_EQ(Control(6, IOCTL_SMARTCARD_EJECT, {}, 8).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Control(6, IOCTL_SMARTCARD_SWALLOW, {}, 8).status, STATUS_IO_DEVICE_ERROR);
    // More than the service's fetch buffer takes.
    EXPECT_EQ(Control(6, IOCTL_SMARTCARD_TRANSMIT, Bytes(rdrwire::kServiceFetchSize, 1), 16).status,
              STATUS_BUFFER_TOO_SMALL);
    // The bridge's own codes belong to the service channel, the raw pipes to the raw handle.
    EXPECT_EQ(Control(6, rdrwire::IOCTL_SCBRIDGE_GET_REQUEST, {}, 8196).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Control(6, rdrwire::IOCTL_SCBRIDGE_ANSWER_FETCH, {}, 8196).status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Read(6, 64).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Write(6, Guarded({0x00, 0x01, 0x00, 0x3F})).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(reader_->TakeOut().empty());

    // A second client: no second notice; the last close tells the service once.
    ASSERT_EQ(Open(7, "rdrwireu01"), STATUS_SUCCESS);
    Close(7);
    EXPECT_TRUE(SeenKind(rdrwire::kBridgeLastClient).empty());
    Close(6);
    EXPECT_EQ(SeenKind(rdrwire::kBridgeFirstClient).size(), 1u);
    EXPECT_EQ(SeenKind(rdrwire::kBridgeLastClient).size(), 1u);
    StopService();
    CloseAs(service_, kService);
    Close(kRaw);
}

TEST_F(Bridge, ClientsNeedTheService) {
    EXPECT_EQ(Open(6, "rdrwireu01"), rdrwire::kStatusNoRawChannel);
    StartService(Echo);
    EXPECT_EQ(Open(6, "rdrwireu01"), STATUS_SUCCESS);
    Close(6);
    StopService();
    CloseAs(service_, kService);
    Close(kRaw);
}

TEST_F(Bridge, OnlyTheServiceUserOpensTheServiceChannelAndTheSmartCardClientKind) {
    kernel::ProcessIdentity stranger{3, 6000, 54321, 54321};
    EXPECT_EQ(OpenAs(stranger, 9, "vrnx_dev_52\\cardsvc"), STATUS_ACCESS_DENIED);
    StartService(Echo);
    EXPECT_EQ(OpenAs(service_, 8, "vrnx_dev_52\\cardsvc"), STATUS_INVALID_DEVICE_STATE);
    // Another user's smart-card requests never reach the reader beside the service's connections.
    for (const char* name : {"rdrwireu01", "rdrwireu01\\any", "vrnx_dev_52\\vrnx_usbx"})
        EXPECT_EQ(OpenAs(stranger, 9, name), STATUS_ACCESS_DENIED) << name;
    EXPECT_TRUE(SeenKind(rdrwire::kBridgeFirstClient).empty());
    StopService();
    CloseAs(service_, kService);
    Close(kRaw);
}

TEST_F(Bridge, CardTrackingCompletesOnCardEventsAndCancels) {
    StartService(Echo);
    ASSERT_EQ(Open(6, "rdrwireu01"), STATUS_SUCCESS);
    // Two at once: whichever comes second is refused as busy, the first waits until cancelled.
    auto present = PendingTracking();
    Wait(Submit(syshost::DeviceOp::Cancel, 6, 0, {}, 0));
    EXPECT_EQ(Wait(present).status, STATUS_CANCELLED);

    // Absent waits for the card-released event, and only that one.
    auto absent = Submit(syshost::DeviceOp::Control, 6, rdrwire::IOCTL_SMARTCARD_IS_ABSENT);
    KeSetEvent(inserted_, IO_NO_INCREMENT, FALSE);
    KeSetEvent(released_, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(Wait(absent).status, STATUS_SUCCESS);
    KeClearEvent(released_);
    // With the card present, present completes at once.
    EXPECT_EQ(Control(6, rdrwire::IOCTL_SMARTCARD_IS_PRESENT).status, STATUS_SUCCESS);
    KeClearEvent(inserted_);
    // Pending tracking ends when the card arrives, and with the last client's close.
    auto arrival = Submit(syshost::DeviceOp::Control, 6, rdrwire::IOCTL_SMARTCARD_IS_PRESENT);
    KeSetEvent(inserted_, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(Wait(arrival).status, STATUS_SUCCESS);
    KeClearEvent(inserted_);
    auto lastClose = PendingTracking();
    Close(6);
    EXPECT_EQ(Wait(lastClose).status, STATUS_CANCELLED);
    StopService();
    CloseAs(service_, kService);
    Close(kRaw);
}

TEST_F(Bridge, AServiceThatDiesMidRequestFailsTheRequest) {
    StartService(Echo);
    ASSERT_EQ(Open(6, "rdrwireu01"), STATUS_SUCCESS);
    answering_ = false;
    auto waiting = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, {1, 2, 3}, 16);
    while (SeenKind(rdrwire::kBridgeForward).empty()) std::this_thread::yield();
    StopService();
    io_->ProcessGone(service_.key);  // its channel closes as the process ends
    EXPECT_EQ(Wait(waiting).status, STATUS_INVALID_DEVICE_STATE);
    // Without the service, forwards fail at once.
    EXPECT_EQ(Control(6, IOCTL_SMARTCARD_TRANSMIT, {1}, 16).status, STATUS_OBJECT_TYPE_MISMATCH);
    Close(6);
    Close(kRaw);
}

TEST_F(Bridge, ManyClientsShareTheSlotWithoutLosingAnAnswer) {
    StartService(Echo);
    constexpr int kClients = 4;
    constexpr int kRounds = 40;
    for (int c = 0; c < kClients; ++c) ASSERT_EQ(Open(10 + c, "rdrwireu01"), STATUS_SUCCESS);
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRounds; ++r) {
                Bytes input = {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(r), 0x5A};
                auto answer = Control(10 + c, IOCTL_SMARTCARD_TRANSMIT, input, 16);
                if (answer.status != STATUS_SUCCESS || answer.information != 3 ||
                    Bytes(answer.data.begin(), answer.data.begin() + 3) != input)
                    ++wrong;
            }
        });
    // A second service worker fetches meanwhile, mostly from an empty slot: those fetches fail and
    // block nobody; what it does fetch it answers.
    std::atomic<bool> done{false};
    std::thread idle([&] {
        while (!done) {
            Bytes request;
            if (!FetchRequest(request)) continue;
            Wait(SubmitAs(service_, syshost::DeviceOp::Control, kService, rdrwire::IOCTL_SCBRIDGE_PUT_ANSWER,
                          Echo(request)));
        }
    });
    for (auto& client : clients) client.join();
    done = true;
    idle.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int c = 0; c < kClients; ++c) Close(10 + c);
    StopService();
    CloseAs(service_, kService);
    Close(kRaw);
}

// A forwarded request holds no host thread while it waits for the service; its caller's end
// completes it as cancelled at once, whatever the service does with it, and the bridge serves the
// next caller.
TEST_F(Bridge, ACallerThatEndsMidRequestEndsItsRequest) {
    StartService(Echo);
    kernel::ProcessIdentity caller = process_;
    caller.key = 7;
    caller.pid = 4343;
    ASSERT_EQ(OpenAs(caller, 6, "rdrwireu01"), STATUS_SUCCESS);
    answering_ = false;
    auto waiting = SubmitAs(caller, syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, {1, 2, 3}, 16);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SeenKind(rdrwire::kBridgeForward).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    answering_ = true;  // the last client's close is told to the service and answered
    io_->ProcessGone(caller.key);
    EXPECT_EQ(Wait(waiting).status, STATUS_CANCELLED);
    ASSERT_EQ(Open(8, "rdrwireu01"), STATUS_SUCCESS);
    auto answer = Control(8, IOCTL_SMARTCARD_TRANSMIT, {4, 5}, 16);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(answer.data.begin(), answer.data.begin() + 2), (Bytes{4, 5}));
    Close(8);
    StopService();
    CloseAs(service_, kService);
    Close(kRaw);
}

// The service's answer and the caller's cancel at the same moment, many times: exactly one of them
// ends the request (an answer that lost finds no request; a cancel that lost finds none either),
// nothing is completed twice or left pending (the teardown check), and the slot is free after each.
TEST_F(Bridge, AnAnswerAndACancelAtTheSameMomentEndTheRequestOnce) {
    StartService(Echo);
    ASSERT_EQ(Open(6, "rdrwireu01"), STATUS_SUCCESS);
    StopService();  // the service's side by hand
    int answered = 0, cancelled = 0;
    for (int round = 0; round < 200; ++round) {
        const Bytes input = {static_cast<std::uint8_t>(round), 0xA5};
        auto forward = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, input, 16);
        Bytes request;
        ASSERT_TRUE(FetchWhenThere(request)) << "round " << round;
        std::atomic<int> ready{0};
        NTSTATUS put = STATUS_PENDING;
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread answer([&] {
            together();
            put = PutAnswer(Echo(request));
        });
        together();
        Wait(Submit(syshost::DeviceOp::Cancel, 6, 0, {}, 0));
        answer.join();
        auto result = Wait(forward);
        if (result.status == STATUS_SUCCESS) {
            ++answered;
            EXPECT_EQ(put, STATUS_SUCCESS) << "round " << round;
            EXPECT_EQ(Bytes(result.data.begin(), result.data.begin() + 2), input) << "round " << round;
        } else {
            ++cancelled;
            EXPECT_EQ(result.status, STATUS_CANCELLED) << "round " << round;
            EXPECT_EQ(put, STATUS_INVALID_DEVICE_STATE) << "round " << round;
        }
        EXPECT_FALSE(FetchRequest(request)) << "round " << round << ": the slot is empty again";
    }
    EXPECT_EQ(answered + cancelled, 200);
    auto closing = Submit(syshost::DeviceOp::Close, 6);
    Bytes request;
    ASSERT_TRUE(FetchWhenThere(request));
    EXPECT_EQ(PutAnswer(Answer(STATUS_SUCCESS)), STATUS_SUCCESS);
    Wait(closing);
    CloseAs(service_, kService);
    Close(kRaw);
}

// The service's side played by hand. A request the service never fetches, or fetches and never
// answers, ends after the bound (30 s, on the test clock) and frees the slot; a late fetch or answer
// finds nothing. An answer shorter than its status fails the client.
TEST_F(Bridge, ARequestTheServiceLeavesEndsAfterTheBoundAndFreesTheSlot) {
    StartService(Echo);
    ASSERT_EQ(Open(6, "rdrwireu01"), STATUS_SUCCESS);
    StopService();
    // The bridge's watch thread keeps the bound from the first forwarded request on: the test clock
    // is there before it.
    testing_support::FakeClock& clock = clock_.emplace();
    clock.HoldTime(true);
    Bytes request;
    auto shortAnswer = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, {1, 2, 3}, 16);
    ASSERT_TRUE(FetchWhenThere(request));
    EXPECT_EQ(PutAnswer({0x00, 0x00, 0x00}), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Wait(shortAnswer).status, STATUS_BUFFER_TOO_SMALL);

    auto unfetched = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, {4}, 16);
    ASSERT_TRUE(ForwardWaiting());
    clock.Advance(29000);
    EXPECT_FALSE(answers_->Has(unfetched));
    clock.Advance(1001);
    AdvanceUntilAnswered(clock, unfetched);
    EXPECT_EQ(Wait(unfetched).status, STATUS_IO_TIMEOUT);
    EXPECT_FALSE(FetchRequest(request)) << "the slot was taken back";

    auto unanswered = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, {5}, 16);
    ASSERT_TRUE(FetchWhenThere(request));
    clock.Advance(30001);
    AdvanceUntilAnswered(clock, unanswered);
    EXPECT_EQ(Wait(unanswered).status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(PutAnswer(Echo(request)), STATUS_INVALID_DEVICE_STATE) << "a late answer reaches nobody";

    // The slot is free again: the next request is answered as usual.
    auto answered = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, {6, 7}, 16);
    ASSERT_TRUE(FetchWhenThere(request));
    EXPECT_EQ(PutAnswer(Echo(request)), STATUS_SUCCESS);
    auto answer = Wait(answered);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(answer.data.begin(), answer.data.begin() + 2), (Bytes{6, 7}));

    auto closing = Submit(syshost::DeviceOp::Close, 6);
    ASSERT_TRUE(FetchWhenThere(request));
    EXPECT_EQ(request, (Bytes{rdrwire::kBridgeLastClient, 0}));
    EXPECT_EQ(PutAnswer(Answer(STATUS_SUCCESS)), STATUS_SUCCESS);
    Wait(closing);
    CloseAs(service_, kService);
    Close(kRaw);
}

// The service's fetch that waits in the driver: the next request completes it (the answer to that
// request rides on the next such call, which waits again); one waits at a time; with no request it
// ends empty by its bound; the service's end and the unplug end it; a request cancelled by its
// caller while the fetch takes it ends once, and the fetch goes on.
TEST_F(Bridge, TheServicesWaitingFetchIsCompletedByTheNextRequest) {
    StartService(Echo);
    ASSERT_EQ(Open(6, "rdrwireu01"), STATUS_SUCCESS);
    StopService();
    testing_support::FakeClock& clock = clock_.emplace();
    clock.HoldTime(true);
    auto answerFetch = [this](Bytes answer = {}) {
        return SubmitAs(service_, syshost::DeviceOp::Control, kService, rdrwire::IOCTL_SCBRIDGE_ANSWER_FETCH,
                        std::move(answer), rdrwire::kServiceFetchSize);
    };
    auto fetchedOf = [](const Answers::Answer& fetched) {
        return Bytes(fetched.data.begin(), fetched.data.begin() + static_cast<long>(fetched.information));
    };
    // Until `fetch` waits in the driver (bounded): a second fetch sent to find out is refused as busy
    // once one waits. The two run on the I/O manager's workers, so the second may come first: then it
    // is the one that waits, and `fetch` names it.
    auto waitPending = [this, &answerFetch](std::uint64_t& fetch) {
        const std::uint64_t probe = answerFetch();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answers_->Has(fetch) && !answers_->Has(probe) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const std::uint64_t refused = answers_->Has(fetch) ? fetch : probe;
        if (!answers_->Has(refused) || Wait(refused).status != STATUS_DEVICE_BUSY) return false;
        if (refused == fetch) fetch = probe;
        return true;
    };

    auto fetch = answerFetch();
    ASSERT_TRUE(waitPending(fetch));
    EXPECT_EQ(Wait(answerFetch()).status, STATUS_DEVICE_BUSY) << "one fetch waits at a time";
    EXPECT_FALSE(KeReadStateEvent(request_)) << "the request goes to the fetch, not to the event";
    auto first = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, {1, 2}, 16);
    Bytes request = fetchedOf(Wait(fetch));
    ASSERT_EQ(request.size(), 10u);
    EXPECT_EQ(request[0], rdrwire::kBridgeForward);
    EXPECT_EQ(Word(request, 4), static_cast<std::uint32_t>(IOCTL_SMARTCARD_TRANSMIT));
    fetch = answerFetch(Echo(request));
    auto answer = Wait(first);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(answer.data.begin(), answer.data.begin() + 2), (Bytes{1, 2}));
    ASSERT_TRUE(waitPending(fetch)) << "the call that answered waits for the next request";

    // Its bound: the watch thread looks at it every two seconds of the test clock.
    clock.Advance(4001);
    AdvanceUntilAnswered(clock, fetch);
    EXPECT_EQ(Wait(fetch).status, STATUS_NO_MORE_ENTRIES);

    // A request cancelled by its caller as it comes to the waiting fetch: it ends once (answered or
    // cancelled), an answer that lost reaches nobody, and the fetch after it waits as before.
    int answered = 0, cancelled = 0;
    fetch = answerFetch();
    for (int round = 0; round < 100; ++round) {
        ASSERT_TRUE(waitPending(fetch)) << "round " << round << ": the fetch waits";
        const Bytes input = {static_cast<std::uint8_t>(round), 0x5A};
        std::atomic<int> ready{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::uint64_t forward = 0;
        std::thread sender([&] {
            together();
            forward = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, input, 16);
        });
        together();
        Wait(Submit(syshost::DeviceOp::Cancel, 6, 0, {}, 0));
        sender.join();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answers_->Has(fetch) && !answers_->Has(forward) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (answers_->Has(fetch)) {
            auto fetched = Wait(fetch);
            ASSERT_EQ(fetched.status, STATUS_SUCCESS) << "round " << round;
            request = fetchedOf(fetched);
            EXPECT_EQ(Bytes(request.begin() + 8, request.end()), input) << "round " << round;
            fetch = answerFetch(Echo(request));
        }
        auto result = Wait(forward);
        if (result.status == STATUS_SUCCESS) {
            ++answered;
            EXPECT_EQ(Bytes(result.data.begin(), result.data.begin() + 2), input) << "round " << round;
        } else {
            ++cancelled;
            EXPECT_EQ(result.status, STATUS_CANCELLED) << "round " << round;
        }
    }
    EXPECT_EQ(answered + cancelled, 100);
    clock.Advance(4001);
    AdvanceUntilAnswered(clock, fetch);
    EXPECT_EQ(Wait(fetch).status, STATUS_NO_MORE_ENTRIES);

    // The service killed while its fetch waits: the fetch ends at once, and requests fail as they do
    // without a service.
    fetch = answerFetch();
    ASSERT_TRUE(waitPending(fetch));
    io_->ProcessGone(service_.key);
    EXPECT_EQ(Wait(fetch).status, STATUS_CANCELLED);
    EXPECT_EQ(Control(6, IOCTL_SMARTCARD_TRANSMIT, {1}, 16).status, STATUS_OBJECT_TYPE_MISMATCH);

    // A new service's waiting fetch ends with the unplug.
    ASSERT_EQ(OpenAs(service_, kService, "vrnx_dev_52\\cardsvc"), STATUS_SUCCESS);
    fetch = answerFetch();
    ASSERT_TRUE(waitPending(fetch));
    std::uint32_t port = readers_.begin()->first;
    io_->Usb().Unplug(port);
    io_->Pnp().WaitIdle();
    readers_.erase(port);
    EXPECT_EQ(Wait(fetch).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Wait(answerFetch()).status, STATUS_DEVICE_NOT_CONNECTED);
    CloseAs(service_, kService);
    Close(6);
    Close(kRaw);
}

// After an unplug (surprise removal, the handles still open) the bridge takes no request from a
// client or the service; a forward that waited for the service ends with the unplug, a waiting
// card-tracking request with the last client's close.
TEST_F(Bridge, AfterAnUnplugTheBridgeRefusesRequestsAndWaitingOnesEnd) {
    StartService(Echo);
    ASSERT_EQ(Open(6, "rdrwireu01"), STATUS_SUCCESS);
    answering_ = false;
    auto waiting = Submit(syshost::DeviceOp::Control, 6, IOCTL_SMARTCARD_TRANSMIT, {1, 2, 3}, 16);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (SeenKind(rdrwire::kBridgeForward).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    StopService();
    ASSERT_EQ(Open(7, "rdrwireu01"), STATUS_SUCCESS);
    // Waiting before the unplug: a request still on its way to the driver would be refused by it.
    auto tracking = PendingTracking(7);

    std::uint32_t port = readers_.begin()->first;
    io_->Usb().Unplug(port);
    io_->Pnp().WaitIdle();
    readers_.erase(port);
    EXPECT_EQ(Wait(waiting).status, STATUS_INVALID_DEVICE_STATE);
    struct Refused {
        const char* what;
        bool service;
        std::uint32_t code;
        Bytes input;
        std::uint32_t outLength;
    };
    const Refused refused[] = {
        {"presence", false, rdrwire::IOCTL_SMARTCARD_IS_PRESENT, {}, 0},
        {"absence", false, rdrwire::IOCTL_SMARTCARD_IS_ABSENT, {}, 0},
        {"forward", false, IOCTL_SMARTCARD_TRANSMIT, {1}, 16},
        {"fetch", true, rdrwire::IOCTL_SCBRIDGE_GET_REQUEST, {}, rdrwire::kServiceFetchSize},
        {"answer", true, rdrwire::IOCTL_SCBRIDGE_PUT_ANSWER, Answer(STATUS_SUCCESS, {1, 2, 3}), 0},
        {"handles", true, rdrwire::IOCTL_SCBRIDGE_INIT_IFD, Bytes(12, 0), 0},
    };
    for (const Refused& r : refused) {
        auto answer = Wait(SubmitAs(r.service ? service_ : process_, syshost::DeviceOp::Control,
                                    r.service ? kService : 6, r.code, r.input, r.outLength));
        EXPECT_EQ(answer.status, STATUS_DEVICE_NOT_CONNECTED) << r.what;
    }
    CloseAs(service_, kService);
    Close(6);
    EXPECT_FALSE(answers_->Has(tracking));
    Close(7);
    EXPECT_EQ(Wait(tracking).status, STATUS_CANCELLED);
    Close(kRaw);
}

}  // namespace
