// The bridge slot's calls onto libwinscard: binding the slot to a suite reader, the card connection
// and its dispositions, the status wait pcscd's polling thread sits in, and recovery after failures.
#include "pcscbridge/bridge_slot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "pcscbridge/control_code.h"
#include "platform/scard/smartcard_ioctl.h"
#include "platform/scard/winscard.h"

namespace pcscbridge {

namespace {

constexpr DWORD kAnyProtocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr std::size_t kMaxAttribute = 264;  // pcscd's buffer for one attribute
constexpr std::chrono::milliseconds kUnboundLook{500};
constexpr DWORD kWaitSlice = 1000;  // a position binding is looked at again this often
// How long a stop request cancels the status wait under way, and how often.
constexpr std::chrono::seconds kStopBound{5};
constexpr std::chrono::milliseconds kCancelAgain{20};

// The resource manager (or the host under it) is gone or restarted: the context is of no use now.
bool ContextLost(LONG rc) {
    return rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED || rc == SCARD_E_INVALID_HANDLE ||
           rc == SCARD_P_SHUTDOWN || rc == SCARD_F_COMM_ERROR || rc == SCARD_E_SYSTEM_CANCELLED;
}

// The card or the reader under the connection is gone: the connection is of no use now.
bool CardLost(LONG rc) {
    return rc == SCARD_W_REMOVED_CARD || rc == SCARD_W_RESET_CARD || rc == SCARD_W_UNPOWERED_CARD ||
           rc == SCARD_E_READER_UNAVAILABLE || rc == SCARD_E_UNKNOWN_READER || rc == SCARD_E_NO_SMARTCARD ||
           rc == SCARD_W_UNRESPONSIVE_CARD || rc == SCARD_E_NOT_READY;
}

// One line in pcscd's log for a call the resource manager refused.
void LogRefusal(const char* call, const std::string& reader, LONG rc) {
    std::fprintf(stderr, "kavira_ifd: %s on \"%s\": 0x%08X\n", call, reader.c_str(), static_cast<unsigned>(rc));
}

std::vector<std::string> SplitNames(const std::vector<char>& multi, DWORD length) {
    std::vector<std::string> names;
    const char* end = multi.data() + std::min<std::size_t>(length, multi.size());
    for (const char* p = multi.data(); p < end && *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
}

}  // namespace

// A context of the resource manager, made when first needed and made again after it was lost.
struct BridgeSlot::Context {
    SCARDCONTEXT handle = 0;

    SCARDCONTEXT Get() {
        if (handle == 0 && SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &handle) != SCARD_S_SUCCESS)
            handle = 0;
        return handle;
    }
    void Drop() {
        if (handle != 0) SCardReleaseContext(handle);
        handle = 0;
    }
    ~Context() { Drop(); }
};

BridgeSlot::BridgeSlot(DeviceName name)
    : name_(std::move(name)), cards_(new Context), presence_(new Context), waits_(new Context) {}

BridgeSlot::~BridgeSlot() {
    {
        std::lock_guard<std::mutex> lock(cardMutex_);
        if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
    }
    delete cards_;
    delete presence_;
    delete waits_;
}

// The reader the slot follows now: its name, or the n-th of the default group in name order (the
// group lists each reader once, under its device name). Empty when there is none.
std::string BridgeSlot::BoundReader(Context& context) {
    if (!name_.reader.empty()) return name_.reader;
    const SCARDCONTEXT handle = context.Get();
    if (handle == 0) return {};
    std::vector<char> multi(4096);
    DWORD length = static_cast<DWORD>(multi.size());
    static const char kDefaultGroup[] = "SCard$DefaultReaders\0";
    const LONG rc = SCardListReadersA(handle, kDefaultGroup, multi.data(), &length);
    if (rc != SCARD_S_SUCCESS) {
        if (ContextLost(rc)) context.Drop();
        return {};
    }
    std::vector<std::string> names = SplitNames(multi, length);
    std::sort(names.begin(), names.end());
    return name_.position < names.size() ? names[name_.position] : std::string();
}

bool BridgeSlot::CardPresent() {
    std::lock_guard<std::mutex> lock(presenceMutex_);
    const std::string reader = BoundReader(*presence_);
    if (reader.empty() || presence_->Get() == 0) return false;
    SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rc = SCardGetStatusChangeA(presence_->handle, 0, &state, 1);
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
        if (ContextLost(rc)) presence_->Drop();
        return false;
    }
    return (state.dwEventState & SCARD_STATE_PRESENT) != 0 &&
           (state.dwEventState & (SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN | SCARD_STATE_MUTE)) == 0;
}

void BridgeSlot::WaitForChange(std::chrono::milliseconds bound) {
    if (bound.count() <= 0) return;
    std::unique_lock<std::mutex> lock(waitMutex_);
    // A stop request ends one wait: this one when none was under way as it came.
    const auto takeStop = [this] {
        const bool stop = stopRequested_;
        stopRequested_ = false;
        if (stop) stopped_.notify_all();
        return stop;
    };
    if (takeStop()) return;
    // The wait context is made and dropped only here, under the lock, so that StopWaiting never
    // cancels a context being released.
    const std::string reader = BoundReader(*waits_);
    const SCARDCONTEXT context = reader.empty() ? 0 : waits_->Get();
    if (context == 0) {
        stopped_.wait_for(lock, std::min(bound, kUnboundLook), [this] { return stopRequested_; });
        takeStop();
        seen_ = SCARD_STATE_UNAWARE;
        return;
    }
    SCARD_READERSTATEA state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = reader == seenReader_ ? seen_ : SCARD_STATE_UNAWARE;
    // A reader bound by name wakes the wait itself when it goes; which reader a position names can
    // change without a change of state, so that binding is looked at again now and then.
    const long long slice = name_.reader.empty() ? std::min<long long>(bound.count(), kWaitSlice) : bound.count();
    const DWORD timeout = static_cast<DWORD>(std::min<long long>(slice, 0xFFFFFFFEll));
    inStatusWait_ = true;
    lock.unlock();
    const LONG rc = SCardGetStatusChangeA(context, timeout, &state, 1);
    lock.lock();
    inStatusWait_ = false;
    const bool stopped = takeStop();
    if (rc == SCARD_S_SUCCESS) {
        // A reader that went is told as unknown and to be ignored: the next wait waits for it to be
        // known again (a state to ignore would never change).
        seen_ = state.dwEventState & ~(SCARD_STATE_CHANGED | SCARD_STATE_IGNORE);
        seenReader_ = reader;
        return;
    }
    if (stopped || rc == SCARD_E_TIMEOUT || rc == SCARD_E_CANCELLED) return;
    // The reader went or the service did: look again a little later rather than spin.
    if (ContextLost(rc)) waits_->Drop();
    seen_ = SCARD_STATE_UNAWARE;
    stopped_.wait_for(lock, std::min(bound, kUnboundLook), [this] { return stopRequested_; });
    takeStop();
}

void BridgeSlot::StopWaiting() {
    std::unique_lock<std::mutex> lock(waitMutex_);
    stopRequested_ = true;
    stopped_.notify_all();
    // A cancel that reaches the resource manager before the status wait has begun there ends
    // nothing: it is sent again until the wait under way has taken the request.
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    while (stopRequested_ && inStatusWait_ && waits_->handle != 0 && std::chrono::steady_clock::now() < deadline) {
        SCardCancel(waits_->handle);
        stopped_.wait_for(lock, kCancelAgain, [this] { return !stopRequested_ || !inStatusWait_; });
    }
}

void BridgeSlot::AfterFailure(long rc) {
    if (ContextLost(rc)) {
        card_ = 0;  // its context is gone with it
        protocol_ = 0;
        atr_.clear();
        cards_->Drop();
    } else if (CardLost(rc) && card_ != 0) {
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
        protocol_ = 0;
        atr_.clear();
    }
}

Outcome BridgeSlot::ReadAtr(std::vector<std::uint8_t>* atr) {
    BYTE bytes[36];
    DWORD length = sizeof bytes, state = 0, protocol = 0, nameLength = 0;
    const LONG rc = SCardStatusA(card_, nullptr, &nameLength, &state, &protocol, bytes, &length);
    if (rc != SCARD_S_SUCCESS) {
        AfterFailure(rc);
        return Outcome::kFailed;
    }
    atr_.assign(bytes, bytes + std::min<DWORD>(length, sizeof bytes));
    if (atr) *atr = atr_;
    return Outcome::kOk;
}

Outcome BridgeSlot::PowerUp(std::vector<std::uint8_t>* atr) {
    std::lock_guard<std::mutex> lock(cardMutex_);
    if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);  // a connection from before the card went
    card_ = 0;
    protocol_ = 0;
    atr_.clear();
    const std::string reader = BoundReader(*cards_);
    if (reader.empty() || cards_->Get() == 0) return Outcome::kNoCard;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG rc = SCardConnectA(cards_->handle, reader.c_str(), SCARD_SHARE_SHARED, kAnyProtocol, &card, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        LogRefusal("power up", reader, rc);
        AfterFailure(rc);
        return rc == SCARD_E_NO_SMARTCARD || rc == SCARD_W_REMOVED_CARD ? Outcome::kNoCard : Outcome::kFailed;
    }
    card_ = card;
    protocol_ = protocol;
    return ReadAtr(atr);
}

Outcome BridgeSlot::Reset(std::vector<std::uint8_t>* atr) {
    {
        std::lock_guard<std::mutex> lock(cardMutex_);
        if (card_ != 0) {
            DWORD protocol = 0;
            const LONG rc = SCardReconnect(card_, SCARD_SHARE_SHARED, kAnyProtocol, SCARD_RESET_CARD, &protocol);
            if (rc == SCARD_S_SUCCESS) {
                protocol_ = protocol;
                return ReadAtr(atr);
            }
            AfterFailure(rc);
        }
    }
    // No connection (or it failed): a fresh one is a cold reset.
    return PowerUp(atr);
}

Outcome BridgeSlot::PowerDown() {
    std::lock_guard<std::mutex> lock(cardMutex_);
    if (card_ != 0) SCardDisconnect(card_, SCARD_UNPOWER_CARD);
    card_ = 0;
    protocol_ = 0;
    atr_.clear();
    return Outcome::kOk;
}

Outcome BridgeSlot::SetProtocol(std::uint32_t protocol) {
    std::lock_guard<std::mutex> lock(cardMutex_);
    if (card_ == 0) return Outcome::kFailed;
    if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1) return Outcome::kProtocol;
    if (protocol == protocol_) return Outcome::kOk;
    DWORD active = 0;
    const LONG rc = SCardReconnect(card_, SCARD_SHARE_SHARED, protocol, SCARD_LEAVE_CARD, &active);
    if (rc != SCARD_S_SUCCESS) {
        AfterFailure(rc);
        return card_ == 0 ? Outcome::kFailed : Outcome::kProtocol;
    }
    protocol_ = active;
    return active == protocol ? Outcome::kOk : Outcome::kProtocol;
}

std::uint32_t BridgeSlot::Protocol() {
    std::lock_guard<std::mutex> lock(cardMutex_);
    return protocol_;
}

Outcome BridgeSlot::Transmit(const std::uint8_t* command, std::size_t length, std::uint8_t* answer,
                             std::size_t* answerLength) {
    std::lock_guard<std::mutex> lock(cardMutex_);
    if (card_ == 0) return Outcome::kFailed;
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? &g_rgSCardT0Pci : &g_rgSCardT1Pci;
    DWORD got = static_cast<DWORD>(std::min<std::size_t>(*answerLength, 0xFFFFFFFFu));
    const LONG rc = SCardTransmit(card_, pci, command, static_cast<DWORD>(length), nullptr, answer, &got);
    if (rc == SCARD_E_INSUFFICIENT_BUFFER) return Outcome::kBufferTooSmall;
    if (rc != SCARD_S_SUCCESS) {
        LogRefusal("transmit", name_.reader.empty() ? std::to_string(name_.position) : name_.reader, rc);
        AfterFailure(rc);
        return Outcome::kFailed;
    }
    *answerLength = got;
    return Outcome::kOk;
}

// `call` on the card's connection when there is one, else on a direct connection to the bound
// reader made for this call alone (a direct connection keeps others off the reader, so it is never
// kept). `directOnly`: the call is one the resource manager takes on a direct connection alone (the
// card's power and protocol): the card's connection is given up for it and made again after it.
// kFailed when neither can be had or the call failed.
Outcome BridgeSlot::OnReader(const std::function<long(std::uintptr_t)>& call, bool directOnly) {
    std::lock_guard<std::mutex> lock(cardMutex_);
    const DWORD wanted = protocol_ != 0 ? protocol_ : kAnyProtocol;
    const bool reconnect = directOnly && card_ != 0;
    if (reconnect) {
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
    }
    const Outcome outcome = OnReaderLocked(call);
    if (reconnect) {
        // pcscd still counts the card as held: the card's connection comes back with its protocol.
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        const std::string reader = BoundReader(*cards_);
        const LONG rc = reader.empty() || cards_->Get() == 0
                            ? SCARD_E_NO_SERVICE
                            : SCardConnectA(cards_->handle, reader.c_str(), SCARD_SHARE_SHARED, wanted, &card, &protocol);
        if (rc == SCARD_S_SUCCESS) {
            card_ = card;
            protocol_ = protocol;
            ReadAtr(nullptr);
        } else {
            LogRefusal("connect again", reader, rc);
            AfterFailure(rc);
            protocol_ = 0;
            atr_.clear();
        }
    }
    return outcome;
}

Outcome BridgeSlot::OnReaderLocked(const std::function<long(std::uintptr_t)>& call) {
    SCARDHANDLE direct = 0;
    if (card_ == 0) {
        const std::string reader = BoundReader(*cards_);
        if (reader.empty() || cards_->Get() == 0) return Outcome::kFailed;
        DWORD protocol = 0;
        const LONG rc = SCardConnectA(cards_->handle, reader.c_str(), SCARD_SHARE_DIRECT, 0, &direct, &protocol);
        if (rc != SCARD_S_SUCCESS) {
            AfterFailure(rc);
            return Outcome::kFailed;
        }
    }
    const LONG rc = call(direct != 0 ? direct : card_);
    if (direct != 0) SCardDisconnect(direct, SCARD_LEAVE_CARD);
    if (rc == SCARD_E_INSUFFICIENT_BUFFER) return Outcome::kBufferTooSmall;
    if (rc == SCARD_S_SUCCESS) return Outcome::kOk;
    if (direct == 0) AfterFailure(rc);
    return Outcome::kFailed;
}

Outcome BridgeSlot::Control(std::uint32_t code, const std::uint8_t* in, std::size_t length, std::uint8_t* out,
                            std::size_t outSize, std::size_t* got) {
    *got = 0;
    DWORD returned = 0;
    const std::uint32_t own = ToResourceManagerCode(code);
    const bool directOnly = own == scard::IOCTL_SMARTCARD_POWER || own == scard::IOCTL_SMARTCARD_SET_PROTOCOL;
    const Outcome outcome = OnReader(
        [&](std::uintptr_t handle) {
            return SCardControl(handle, own, in, static_cast<DWORD>(length), out,
                                static_cast<DWORD>(std::min<std::size_t>(outSize, 0xFFFFFFFFu)), &returned);
        },
        directOnly);
    if (outcome == Outcome::kOk) *got = std::min<std::size_t>(returned, outSize);
    return outcome;
}

Outcome BridgeSlot::GetAttribute(std::uint32_t attribute, std::uint8_t* value, std::size_t* length) {
    const std::size_t room = std::min(*length, kMaxAttribute);
    DWORD got = static_cast<DWORD>(room);
    const Outcome outcome =
        OnReader([&](std::uintptr_t handle) { return SCardGetAttrib(handle, attribute, value, &got); });
    if (outcome == Outcome::kOk) *length = std::min<std::size_t>(got, room);
    return outcome;
}

std::vector<std::uint8_t> BridgeSlot::Atr() {
    std::lock_guard<std::mutex> lock(cardMutex_);
    return atr_;
}

}  // namespace pcscbridge
