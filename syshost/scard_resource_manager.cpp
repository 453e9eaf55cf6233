#include "syshost/scard_resource_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/base/error.h"
#include "platform/base/ntstatus.h"
#include "platform/registry/registry.h"
#include "platform/scard/scard_protocol.h"
#include "platform/scard/smartcard_ioctl.h"
#include "syshost/scard_kernel_file.h"

namespace syshost {
namespace {

using namespace std::chrono_literals;

constexpr LONG kUnsupportedFeature = ScardCode(0x80100022);
// The reader attributes that leave an application-protection code with the reader and verify it.
constexpr DWORD kSetProtectionCode = 0x7BA02;
constexpr DWORD kVerifyProtectionCode = 0x7BA03;
constexpr NTSTATUS kStatusNoMedia = static_cast<NTSTATUS>(0xC0000178);
// A blocked call looks this often whether its process, context or host is still there.
constexpr auto kWaitSlice = 500ms;
// A transaction whose holder makes no call on its card for this long ends, and the card is reset: a
// process that begins one and then does nothing (or hangs, or is stopped) holds the reader back
// from every other handle for no more than that. Each call of the holder starts it anew, and a
// call of its own that lasts (a PIN entered on the reader's keys) is no idle time.
constexpr auto kTransactionIdleBound = 5s;
constexpr const char* kPnpNotification = "\\\\?PnP?\\Notification";
constexpr DWORD kInfinite = 0xFFFFFFFFu;
// The key of the host's own files in the I/O manager: above every peer id.
constexpr std::uint64_t kOwnProcessKey = ~std::uint64_t{0} - 1;
constexpr std::uint32_t kAtrRoom = 64;
// What one process may hold at most: a process that makes more is refused, the others go on.
constexpr std::size_t kMaxContextsPerProcess = 1024;
constexpr std::size_t kMaxCardsPerProcess = 1024;
constexpr DWORD kStateBits = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT |
                             SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE | SCARD_STATE_MUTE;

std::vector<std::uint8_t> Word(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::uint32_t ReadWord(const std::vector<std::uint8_t>& bytes, std::size_t at = 0) {
    if (bytes.size() < at + 4) return 0;
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::string Text(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// What a driver's status means to a smart-card caller.
LONG CardResult(NTSTATUS status) {
    if (NT_SUCCESS(status)) return SCARD_S_SUCCESS;
    switch (status) {
        case kStatusNoMedia:
            return SCARD_W_REMOVED_CARD;
        case STATUS_DEVICE_REMOVED:
        case STATUS_DEVICE_NOT_CONNECTED:
        case STATUS_NO_SUCH_DEVICE:
        case STATUS_DELETE_PENDING:
        case STATUS_INVALID_HANDLE:
        case STATUS_FILE_CLOSED:
            return SCARD_E_READER_UNAVAILABLE;
        case STATUS_BUFFER_TOO_SMALL:
            return SCARD_E_INSUFFICIENT_BUFFER;
        case STATUS_CANCELLED:
            return SCARD_E_CANCELLED;
        case STATUS_IO_TIMEOUT:
            return SCARD_W_UNRESPONSIVE_CARD;
        case STATUS_INVALID_DEVICE_STATE:
            return SCARD_W_UNPOWERED_CARD;
        case STATUS_NOT_SUPPORTED:
        case STATUS_INVALID_DEVICE_REQUEST:
            return kUnsupportedFeature;
        case STATUS_INVALID_PARAMETER:
            return SCARD_E_INVALID_PARAMETER;
        case STATUS_ACCESS_DENIED:
            // The reader keeps what was asked for another user (a protection code he left with the card).
            return SCARD_W_SECURITY_VIOLATION;
        default:
            return SCARD_F_COMM_ERROR;
    }
}

// A power-up that failed because the card did not answer (not because the reader had none or could not).
bool CardSilent(NTSTATUS status) { return NT_SUCCESS(status) || status == STATUS_IO_TIMEOUT; }

bool ValidProtocols(DWORD protocols) {
    return protocols != 0 && (protocols & ~(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW)) == 0;
}

// The result of an asynchronous call, for a caller that blocks until its completion sets it; shared
// with the completion, which may still be returning from Set when the caller has its result.
template <typename Result>
class AwaitedResult {
public:
    void Set(Result result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        cv_.notify_all();
    }
    Result Wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return result_.has_value(); });
        return std::move(*result_);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Result> result_;
};

}  // namespace

struct ResourceManager::ParkedTransmit {
    std::uint64_t place = 0;  // in the reader's line
    ScardCaller caller;
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    std::string command;
    TransmitDone done;
    LONG rc = SCARD_S_SUCCESS;  // why it ended without going to the driver
};

struct ResourceManager::Reader : std::enable_shared_from_this<Reader> {
    std::string name;  // as published: vendor, type, unit
    std::string path;  // its interface
    std::uint32_t unit = 0;
    IoGate io;                          // one request of the clients' at a time
    std::condition_variable lineMoved;  // with the manager's lock: see WaitInLineLocked
    std::unique_ptr<KernelFile> file;   // under `io`; gone with the device
    std::atomic<std::uint64_t> trackCookie{0};
    std::thread tracker;
    std::mutex trackMutex;
    std::condition_variable trackWake;
    bool trackStop = false;
    bool trackDone = false;
    // Under trackMutex: the tracking request is in the driver; its completion refreshes the reader on
    // its own thread (or powers up the card that came); what ended it, handed to the reader's thread (the status, and whether it waited
    // for an absence); the thread whose call issues it, while that call runs.
    bool trackOut = false;
    bool trackRefreshing = false;
    bool trackPowering = false;  // a card's power-up runs without a thread, its answer finishes the look
    std::optional<std::pair<NTSTATUS, bool>> trackEnded;
    std::thread::id trackIssuer;

    // Under the manager's lock.
    bool gone = false;
    bool present = false;
    bool mute = false;
    std::uint32_t driverState = scard::SCARD_ABSENT;
    std::string atr;
    DWORD protocol = 0;  // negotiated with the card
    std::uint32_t events = 0;
    std::uint64_t insertion = 0;
    std::uint64_t resets = 0;
    std::uint32_t connections = 0;
    SCARDHANDLE exclusive = 0;  // an exclusive or direct connection
    bool direct = false;
    SCARDHANDLE transaction = 0;
    std::uint32_t transactionDepth = 0;
    // The requests (transactions to begin, requests for the card) waiting their turn, in the order
    // they came: the first goes when no other handle holds the transaction.
    std::deque<std::uint64_t> line;
    std::unordered_map<std::uint64_t, SCARDHANDLE> lineHandles;  // the handle of each request in the line
    std::deque<ParkedTransmit> parked;  // in the order of their places in the line
    // The last turn that went on to the I/O lock, which takes them in order: the requests in the line
    // up to it are there (its first ones), those after it wait in the line.
    std::uint64_t toReader = 0;
    // The user whose application-protection code the reader keeps for the card it was set on
    // (set through the reader's attribute), until that user verifies it.
    std::optional<std::uint32_t> codeUser;
    std::uint64_t codeInsertion = 0;
};

class ResourceManager::CardCall {
public:
    CardCall(ResourceManager& manager, const ScardCaller& caller, SCARDHANDLE handle)
        : manager_(manager), handle_(handle), serial_(manager.CallBegins(caller, handle)) {}
    ~CardCall() { manager_.CallEnds(handle_, serial_); }
    CardCall(const CardCall&) = delete;
    CardCall& operator=(const CardCall&) = delete;

private:
    ResourceManager& manager_;
    SCARDHANDLE handle_;
    std::uint64_t serial_;
};

ResourceManager::ResourceManager(kernel::IoManager& io, LogFn log, std::uint64_t seed, UserLogFn userLog)
    : io_(io), log_(std::move(log)), userLog_(std::move(userLog)), random_(seed != 0 ? seed : std::random_device{}()) {
    self_.key = kOwnProcessKey;
    self_.pid = static_cast<std::uint32_t>(::getpid());
    self_.uid = static_cast<std::uint32_t>(::geteuid());
    self_.gid = static_cast<std::uint32_t>(::getegid());
    pumper_ = std::thread([this] { RunPumps(); });
    monitor_ = std::thread([this] { Monitor(); });
    statusTimer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    statusTimerStop_.Reset(::eventfd(0, EFD_CLOEXEC));
    statusTimerThread_ = std::thread([this] { RunStatusTimer(); });
    transactionTimer_ = std::thread([this] { RunTransactionTimer(); });
    for (const auto& path : io_.EnabledInterfaces(scard::kReaderInterfaceClass))
        InterfaceChanged(scard::kReaderInterfaceClass, path, true);
}

ResourceManager::~ResourceManager() { Stop(); }

void ResourceManager::Stop() {
    {
        std::lock_guard lock(monitorMutex_);
        if (monitorStop_) return;
        monitorStop_ = true;
        monitorQueue_.clear();
    }
    monitorWake_.notify_all();
    monitor_.join();
    std::vector<std::shared_ptr<Reader>> readers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        readers.swap(readers_);
        readers.insert(readers.end(), starting_.begin(), starting_.end());
        readers.insert(readers.end(), failed_.begin(), failed_.end());
        starting_.clear();
        failed_.clear();
        for (auto& reader : readers) reader->gone = true;
    }
    // Every status wait ends here (the manager stops).
    Changed();
    std::uint64_t one = 1;
    if (::write(statusTimerStop_.Get(), &one, sizeof one) < 0) {
        // An eventfd's write fails only on overflow, which a single write cannot reach.
    }
    if (statusTimerThread_.joinable()) statusTimerThread_.join();
    transactionWake_.notify_all();
    if (transactionTimer_.joinable()) transactionTimer_.join();
    for (auto& reader : readers) StopReader(reader);
    {
        std::lock_guard lock(pumpMutex_);
        pumpStop_ = true;
    }
    pumpWake_.notify_all();
    pumper_.join();
    // Whatever is still parked ends here (as the host stops), on this thread.
    std::vector<std::shared_ptr<Reader>> parked;
    {
        std::lock_guard lock(mutex_);
        parked.assign(parkedReaders_.begin(), parkedReaders_.end());
    }
    for (auto& reader : parked) Pump(*reader);
}

void ResourceManager::Changed() {
    changed_.notify_all();
    {
        std::lock_guard lock(linesMutex_);
        for (const auto& [reader, count] : waitingLines_) reader->lineMoved.notify_all();
    }
    AnswerStatusWaits();
    // The parked transmits look at the change on the pump thread: the caller may hold a reader's gate.
    if (parkedReaderCount_.load() > 0) {
        {
            std::lock_guard lock(pumpMutex_);
            pumpAll_ = true;
        }
        pumpWake_.notify_one();
    }
}

void ResourceManager::RequestPump(const std::shared_ptr<Reader>& reader) {
    {
        std::lock_guard lock(pumpMutex_);
        pumpReaders_.push_back(reader);
    }
    pumpWake_.notify_one();
}

void ResourceManager::RunPumps() {
    for (;;) {
        std::vector<std::shared_ptr<Reader>> readers;
        bool all = false;
        {
            std::unique_lock lock(pumpMutex_);
            pumpWake_.wait(lock, [this] { return pumpStop_ || pumpAll_ || !pumpReaders_.empty(); });
            if (pumpStop_) return;
            readers.swap(pumpReaders_);
            std::swap(all, pumpAll_);
        }
        if (all) {
            std::lock_guard lock(mutex_);
            readers.insert(readers.end(), parkedReaders_.begin(), parkedReaders_.end());
        }
        for (auto& reader : readers) Pump(*reader);
    }
}

std::optional<ResourceManager::ParkedTransmit> ResourceManager::TakeParkedLocked(Reader& reader,
                                                                                std::vector<ParkedTransmit>& failed) {
    // The error a request waiting its turn would get now (UseCard's checks, in its order).
    auto fails = [&](const ParkedTransmit& parked) -> LONG {
        auto it = cards_.find(parked.handle);
        if (it == cards_.end() || it->second.process != parked.caller.process) return SCARD_E_INVALID_HANDLE;
        if (stopping_) return SCARD_E_SYSTEM_CANCELLED;
        if (reader.gone) return SCARD_E_READER_UNAVAILABLE;
        const Card& card = it->second;
        if (card.share != SCARD_SHARE_DIRECT) {
            if (card.insertion != reader.insertion) return SCARD_W_REMOVED_CARD;
            if (card.resets != reader.resets) return SCARD_W_RESET_CARD;
        }
        if (card.protocol == 0 || (parked.protocol != card.protocol && parked.protocol != SCARD_PROTOCOL_RAW))
            return SCARD_E_PROTO_MISMATCH;
        return SCARD_S_SUCCESS;
    };
    auto end = [&](std::deque<ParkedTransmit>::iterator it, LONG rc) {
        LeaveLineLocked(reader, it->place);
        it->rc = rc;
        failed.push_back(std::move(*it));
        return reader.parked.erase(it);
    };
    std::optional<ParkedTransmit> taken;
    for (auto it = reader.parked.begin(); it != reader.parked.end();) {
        // A protocol that does not match fails only when the transmit's turn comes, as it did waiting.
        const LONG rc = fails(*it);
        it = rc != SCARD_S_SUCCESS && rc != SCARD_E_PROTO_MISMATCH ? end(it, rc) : std::next(it);
    }
    while (!reader.parked.empty()) {
        // Inside its handle's own transaction a request never waits for the line; else the first in
        // line goes when no handle holds the transaction.
        auto turn = reader.parked.end();
        if (reader.transaction != 0)
            turn = std::find_if(reader.parked.begin(), reader.parked.end(),
                                [&](const ParkedTransmit& p) { return p.handle == reader.transaction; });
        else if (!reader.line.empty() && reader.line.front() == reader.parked.front().place)
            turn = reader.parked.begin();
        if (turn == reader.parked.end()) break;
        if (LONG rc = fails(*turn); rc != SCARD_S_SUCCESS) {
            end(turn, rc);
            continue;
        }
        if (!reader.io.try_lock()) break;  // its holder (or the one it hands it to) starts it later
        turn->protocol = cards_.at(turn->handle).protocol;
        LeaveLineLocked(reader, turn->place);
        taken = std::move(*turn);
        reader.parked.erase(turn);
        break;
    }
    if (reader.parked.empty() && parkedReaders_.erase(reader.shared_from_this()) > 0) --parkedReaderCount_;
    return taken;
}

void ResourceManager::Pump(Reader& reader) {
    // A transmit that ends at once as it starts gives its reader back inside this call: the pump
    // thread takes it from there, rather than a deeper call on this thread.
    thread_local bool pumping = false;
    if (pumping) {
        RequestPump(reader.shared_from_this());
        return;
    }
    std::vector<ParkedTransmit> failed;
    std::optional<ParkedTransmit> next;
    std::shared_ptr<Reader> self;
    {
        std::lock_guard lock(mutex_);
        if (reader.parked.empty()) return;
        self = reader.shared_from_this();
        next = TakeParkedLocked(reader, failed);
    }
    pumping = true;
    for (auto& transmit : failed) transmit.done(transmit.rc, transmit.protocol, std::string());
    if (next) StartTransmit(self, next->protocol, next->command, std::move(next->done));
    pumping = false;
}


void ResourceManager::WaitInLineLocked(Lock& lock, Reader& reader, std::chrono::milliseconds slice) {
    // Registered before the manager's lock is let go in the wait: a change made after the caller
    // looked is made under that lock, and its Changed finds this reader listed.
    {
        std::lock_guard lines(linesMutex_);
        ++waitingLines_[&reader];
    }
    reader.lineMoved.wait_for(lock, slice);
    std::lock_guard lines(linesMutex_);
    if (auto it = waitingLines_.find(&reader); it != waitingLines_.end() && --it->second == 0) waitingLines_.erase(it);
}

// --- readers coming and going ---

void ResourceManager::InterfaceChanged(const std::string& classGuid, const std::string& path, bool enabled) {
    if (!scard::SameName(classGuid, scard::kReaderInterfaceClass)) return;
    {
        std::lock_guard lock(monitorMutex_);
        if (monitorStop_) return;
        monitorQueue_.emplace_back(path, enabled);
    }
    monitorWake_.notify_all();
}

void ResourceManager::ReadReadersAnew() {
    std::vector<std::shared_ptr<Reader>> retry;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        retry.swap(failed_);
        for (auto& reader : retry) reader->gone = true;
    }
    log_("smart card: reading the reader list anew");
    // Their threads have ended with the failed open; each arrives again as a new reader.
    for (auto& reader : retry) StopReader(reader);
    for (const auto& path : io_.EnabledInterfaces(scard::kReaderInterfaceClass))
        InterfaceChanged(scard::kReaderInterfaceClass, path, true);
}

void ResourceManager::Monitor() {
    for (;;) {
        std::pair<std::string, bool> change;
        {
            std::unique_lock lock(monitorMutex_);
            monitorWake_.wait(lock, [this] { return monitorStop_ || !monitorQueue_.empty(); });
            if (monitorStop_) return;
            change = std::move(monitorQueue_.front());
            monitorQueue_.pop_front();
        }
        if (change.second)
            Arrive(change.first);
        else
            Depart(change.first);
    }
}

void ResourceManager::Arrive(const std::string& path) {
    auto reader = std::make_shared<Reader>();
    reader->path = path;
    reader->io.freed = [this, raw = reader.get()] { Pump(*raw); };
    {
        std::lock_guard lock(mutex_);
        for (const auto* list : {&readers_, &starting_, &failed_})
            for (const auto& known : *list)
                if (scard::SameName(known->path, path)) return;
        if (stopping_) return;
        starting_.push_back(reader);
    }
    // Each reader opens on a thread of its own: a driver slow to answer holds no other reader back.
    reader->tracker = std::thread([this, reader] {
        if (Start(reader)) Track(reader);
        std::lock_guard lock(reader->trackMutex);
        reader->trackDone = true;
        reader->trackWake.notify_all();
    });
}

bool ResourceManager::Start(const std::shared_ptr<Reader>& reader) {
    NTSTATUS status = STATUS_SUCCESS;
    auto file = KernelFile::Open(io_, self_, reader->path, status);
    if (!file) {
        log_("smart card: cannot open reader " + reader->path + ": status " + std::to_string(status));
        std::lock_guard lock(mutex_);
        std::erase(starting_, reader);
        // Whoever took it as departing or stopping holds it already; else it waits in the failed list.
        if (!stopping_ && !reader->gone) failed_.push_back(reader);
        return false;
    }
    auto attribute = [&](std::uint32_t id) {
        std::vector<std::uint8_t> value;
        if (!NT_SUCCESS(file->Control(scard::IOCTL_SMARTCARD_GET_ATTRIBUTE, Word(id), 256, value))) value.clear();
        return value;
    };
    std::string vendor = Text(attribute(scard::SCARD_ATTR_VENDOR_NAME));
    std::string type = Text(attribute(scard::SCARD_ATTR_VENDOR_IFD_TYPE));
    reader->unit = ReadWord(attribute(scard::SCARD_ATTR_DEVICE_UNIT));
    std::string base = vendor;
    if (!type.empty()) base += (base.empty() ? "" : " ") + type;
    if (base.empty()) base = "Smart Card Reader";
    base = base.substr(0, 240);
    {
        std::lock_guard io(reader->io);
        reader->file = std::move(file);
        Refresh(reader);
    }
    {
        std::lock_guard lock(mutex_);
        std::erase(starting_, reader);
        if (stopping_ || reader->gone) return false;
        // Two readers never share a name: the later one takes the next free unit.
        for (std::uint32_t unit = reader->unit;; ++unit) {
            std::string name = base + " " + std::to_string(unit);
            bool taken = std::any_of(readers_.begin(), readers_.end(),
                                     [&](const auto& other) { return scard::SameName(other->name, name); });
            if (!taken) {
                reader->name = name;
                break;
            }
        }
        readers_.push_back(reader);
        ++pnpEvents_;
    }
    log_("smart card: reader \"" + reader->name + "\" at " + reader->path);
    Changed();
    return true;
}

void ResourceManager::Depart(const std::string& path) {
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard lock(mutex_);
        auto samePath = [&](const auto& r) { return scard::SameName(r->path, path); };
        auto starting = std::find_if(starting_.begin(), starting_.end(), samePath);
        auto failed = std::find_if(failed_.begin(), failed_.end(), samePath);
        if (starting != starting_.end()) {
            // Not listed yet: it never will be.
            reader = *starting;
            reader->gone = true;
        } else if (failed != failed_.end()) {
            reader = *failed;
            reader->gone = true;
            failed_.erase(failed);
        } else {
            auto it = std::find_if(readers_.begin(), readers_.end(),
                                   [&](const auto& r) { return scard::SameName(r->path, path); });
            if (it == readers_.end()) return;
            reader = *it;
            readers_.erase(it);
            reader->gone = true;
            reader->present = false;
            reader->transaction = 0;
            reader->transactionDepth = 0;
            ++reader->events;
            ++reader->insertion;
            ++pnpEvents_;
            log_("smart card: reader \"" + reader->name + "\" gone");
        }
    }
    Changed();
    StopReader(reader);
}

void ResourceManager::StopReader(const std::shared_ptr<Reader>& reader) {
    {
        std::unique_lock lock(reader->trackMutex);
        reader->trackStop = true;
        reader->trackWake.notify_all();
        // The tracking request may not have reached the driver yet when it is first cancelled.
        while (reader->tracker.joinable() && !reader->trackDone) {
            lock.unlock();
            {
                std::lock_guard io(reader->io);
                if (reader->file) reader->file->Cancel(reader->trackCookie.load());
            }
            lock.lock();
            reader->trackWake.wait_for(lock, 20ms, [&] { return reader->trackDone; });
        }
    }
    if (reader->tracker.joinable()) reader->tracker.join();
    std::lock_guard io(reader->io);
    reader->file.reset();
}

void ResourceManager::Track(const std::shared_ptr<Reader>& reader) {
    IssueTracking(reader);
    std::unique_lock lock(reader->trackMutex);
    for (;;) {
        reader->trackWake.wait(lock, [&] { return reader->trackStop || reader->trackEnded.has_value(); });
        if (reader->trackStop) break;
        const auto [status, present] = *reader->trackEnded;
        reader->trackEnded.reset();
        if (!NT_SUCCESS(status)) {
            // The device is failing (going): its departure stops this thread.
            reader->trackWake.wait(lock, [&] { return reader->trackStop; });
            break;
        }
        lock.unlock();
        {
            std::lock_guard io(reader->io);
            // An absence wait that ended is a removal, whatever the state says by now: a card put in
            // since is another card.
            Refresh(reader, present ? TrackingSaw::kRemoval : TrackingSaw::kArrival);
        }
        IssueTracking(reader);
        lock.lock();
    }
    // The stop cancels a request still in the driver (StopReader); the thread leaves once it has
    // ended and no completion looks at the reader any more.
    reader->trackWake.wait(
        lock, [&] { return !reader->trackOut && !reader->trackRefreshing && !reader->trackPowering; });
}

void ResourceManager::IssueTracking(const std::shared_ptr<Reader>& reader, std::optional<bool> expected) {
    bool present;
    if (expected) {
        present = *expected;
    } else {
        std::lock_guard lock(mutex_);
        present = reader->present;
    }
    {
        std::lock_guard lock(reader->trackMutex);
        if (reader->trackStop) return;
        reader->trackOut = true;
        reader->trackIssuer = std::this_thread::get_id();
    }
    // The tracking request is not the clients' kind: it runs beside their requests.
    reader->file->ControlAsync(
        present ? scard::IOCTL_SMARTCARD_IS_ABSENT : scard::IOCTL_SMARTCARD_IS_PRESENT, {}, 0,
        [this, reader, present](NTSTATUS status, std::vector<std::uint8_t>&) { Tracked(reader, present, status); },
        &reader->trackCookie);
    std::lock_guard lock(reader->trackMutex);
    if (reader->trackIssuer == std::this_thread::get_id()) reader->trackIssuer = {};
}

void ResourceManager::Tracked(const std::shared_ptr<Reader>& reader, bool present, NTSTATUS status) {
    reader->trackCookie.store(0);
    {
        std::lock_guard lock(reader->trackMutex);
        reader->trackOut = false;
        // The reader's thread takes over a request that ended on the call that issued it (no call
        // nests in its own), a failure, the stop, and a reader busy with a client's request (this
        // thread may be the driver's, which never waits for a client).
        const bool onIssuingCall = reader->trackIssuer == std::this_thread::get_id();
        if (reader->trackStop || !NT_SUCCESS(status) || onIssuingCall || !reader->io.try_lock()) {
            reader->trackEnded.emplace(status, present);
            reader->trackWake.notify_all();
            return;
        }
        reader->trackRefreshing = true;
    }
    bool known = true;
    if (!present) {
        std::lock_guard lock(mutex_);
        known = reader->present;
    }
    if (!known) {
        // A card came: the driver is asked for its going at once, so that this thread (the driver's)
        // goes back to waiting for the card alone, and the card's power-up finishes on the thread
        // that brings its answer, which tells the waiting programs.
        {
            std::lock_guard lock(reader->trackMutex);
            reader->trackRefreshing = false;
            reader->trackPowering = true;
        }
        IssueTracking(reader, true);
        PowerUpArrival(reader);
        return;
    }
    // The card went (or came, known already): this thread tells the waiting programs and asks the
    // driver for the next change, with no other thread woken on the way.
    Refresh(reader, present ? TrackingSaw::kRemoval : TrackingSaw::kArrival);
    reader->io.unlock();
    {
        std::lock_guard lock(reader->trackMutex);
        reader->trackRefreshing = false;
        if (reader->trackStop) {
            reader->trackWake.notify_all();
            return;
        }
    }
    IssueTracking(reader);
}

void ResourceManager::PowerUpArrival(const std::shared_ptr<Reader>& reader) {
    // As Refresh does for a card the tracking saw arrive, each step on the thread that completes the
    // one before (never waiting there: it may be the thread of the service's answer).
    reader->file->ControlAsync(
        scard::IOCTL_SMARTCARD_POWER, Word(scard::SCARD_COLD_RESET), kAtrRoom,
        [this, reader](NTSTATUS power, std::vector<std::uint8_t>& answer) {
            if ((NT_SUCCESS(power) && !answer.empty()) || power == kStatusNoMedia) {
                const bool present = power != kStatusNoMedia;
                ArrivalDone(reader, present, present ? scard::SCARD_NEGOTIABLE : scard::SCARD_ABSENT,
                            std::string(answer.begin(), answer.end()), false);
                return;
            }
            // The power-up told neither: the driver's state tells whether a card is there; mute only
            // when the card itself did not answer.
            reader->file->ControlAsync(scard::IOCTL_SMARTCARD_GET_STATE, {}, 4,
                                       [this, reader, power](NTSTATUS status, std::vector<std::uint8_t>& out) {
                                           const std::uint32_t state =
                                               NT_SUCCESS(status) ? ReadWord(out) : scard::SCARD_UNKNOWN;
                                           const bool present = state >= scard::SCARD_PRESENT;
                                           ArrivalDone(reader, present, scard::SCARD_PRESENT, std::string(),
                                                       present && CardSilent(power));
                                       });
        });
}

void ResourceManager::ArrivalDone(const std::shared_ptr<Reader>& reader, bool present, std::uint32_t state,
                                  const std::string& atr, bool mute) {
    Settle(reader, present, state, atr, mute);
    reader->io.unlock();
    std::lock_guard lock(reader->trackMutex);
    reader->trackPowering = false;
    // Only the reader's thread's end waits for this; it wakes for nothing else.
    if (reader->trackStop) reader->trackWake.notify_all();
}

void ResourceManager::CardLeftLocked(Reader& reader) {
    reader.present = false;
    reader.driverState = scard::SCARD_ABSENT;
    reader.protocol = 0;
    ++reader.events;
    ++reader.insertion;
    reader.atr.clear();
    reader.mute = false;
    // A card that goes takes its transaction with it: nobody waits for a card not there.
    reader.transaction = 0;
    reader.transactionDepth = 0;
}

void ResourceManager::Refresh(const std::shared_ptr<Reader>& reader, TrackingSaw saw) {
    if (!reader->file) return;
    if (saw == TrackingSaw::kRemoval) {
        bool left = false;
        {
            std::lock_guard lock(mutex_);
            left = reader->present;
            if (left) CardLeftLocked(*reader);
        }
        if (left) Changed();
    }
    bool wasPresent;
    {
        std::lock_guard lock(mutex_);
        wasPresent = reader->present;
    }
    // A new card is powered up at once: its answer to reset is what callers see of it.
    std::optional<NTSTATUS> power;
    std::vector<std::uint8_t> answer;
    auto powerUp = [&] {
        if (!power)
            power = reader->file->Control(scard::IOCTL_SMARTCARD_POWER, Word(scard::SCARD_COLD_RESET), kAtrRoom, answer);
        return *power;
    };
    auto powered = [&] { return NT_SUCCESS(*power) && !answer.empty(); };
    // A card the tracking saw arrive is powered without asking the driver's state first: the
    // power-up's answer tells that it is there (or gone again), and the state is asked only when
    // it tells neither. One request fewer on the way of every insertion to its waiters.
    if (saw == TrackingSaw::kArrival && !wasPresent) powerUp();
    std::uint32_t state;
    bool present;
    if (power && (powered() || *power == kStatusNoMedia)) {
        present = *power != kStatusNoMedia;
        state = present ? scard::SCARD_NEGOTIABLE : scard::SCARD_ABSENT;
    } else {
        std::vector<std::uint8_t> out;
        NTSTATUS status = reader->file->Control(scard::IOCTL_SMARTCARD_GET_STATE, {}, 4, out);
        state = NT_SUCCESS(status) ? ReadWord(out) : scard::SCARD_UNKNOWN;
        // Swallowed is a card in the reader and in position, not powered: the state the PC/SC
        // service's readers report for a card they have not powered yet.
        present = state >= scard::SCARD_PRESENT;
        if (present && !wasPresent) powerUp();
    }
    std::string atr;
    bool mute = false;
    if (present && !wasPresent) {
        if (powered()) {
            atr.assign(answer.begin(), answer.end());
            state = scard::SCARD_NEGOTIABLE;
        } else if (*power == kStatusNoMedia) {
            present = false;  // gone again already
        } else {
            // Mute only when the card itself did not answer; a reader busy or failing leaves it
            // unpowered, for the next connection to power.
            mute = CardSilent(*power);
            state = scard::SCARD_PRESENT;
        }
    }
    Settle(reader, present, state, atr, mute);
}

void ResourceManager::Settle(const std::shared_ptr<Reader>& reader, bool present, std::uint32_t state,
                             const std::string& atr, bool mute) {
    {
        std::lock_guard lock(mutex_);
        if (present == reader->present) return;
        if (present) {
            reader->present = true;
            reader->driverState = state;
            reader->protocol = 0;
            ++reader->events;
            ++reader->insertion;
            reader->atr = atr;
            reader->mute = mute;
        } else {
            CardLeftLocked(*reader);
        }
    }
    Changed();
}

// --- contexts ---

std::uint64_t ResourceManager::NewHandleValue() {
    for (;;) {
        std::uint64_t value = random_() & 0x7FFFFFFFu;
        if (value != 0 && contexts_.count(value) == 0 && cards_.count(value) == 0) return value;
    }
}

bool ResourceManager::ContextOf(const ScardCaller& caller, SCARDCONTEXT context) const {
    auto it = contexts_.find(context);
    return it != contexts_.end() && it->second.process == caller.process;
}

LONG ResourceManager::EstablishContext(const ScardCaller& caller, DWORD scope, SCARDCONTEXT& context) {
    if (scope != SCARD_SCOPE_USER && scope != 1 && scope != SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    std::lock_guard lock(mutex_);
    if (stopping_ || processes_.count(caller.process) == 0) return SCARD_E_NO_SERVICE;
    auto held = std::count_if(contexts_.begin(), contexts_.end(),
                              [&](const auto& c) { return c.second.process == caller.process; });
    if (static_cast<std::size_t>(held) >= kMaxContextsPerProcess) return SCARD_E_NO_MEMORY;
    context = NewHandleValue();
    contexts_[context] = Context{caller.process, 0};
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::ReleaseContext(const ScardCaller& caller, SCARDCONTEXT context) {
    {
        std::lock_guard lock(mutex_);
        if (!ContextOf(caller, context)) return SCARD_E_INVALID_HANDLE;
        std::vector<SCARDHANDLE> handles;
        for (const auto& [handle, card] : cards_)
            if (card.context == context) handles.push_back(handle);
        for (SCARDHANDLE handle : handles) ReleaseCardLocked(handle);
        contexts_.erase(context);
    }
    Changed();
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::IsValidContext(const ScardCaller& caller, SCARDCONTEXT context) {
    std::lock_guard lock(mutex_);
    return ContextOf(caller, context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG ResourceManager::Cancel(const ScardCaller& caller, SCARDCONTEXT context) {
    {
        std::lock_guard lock(mutex_);
        if (!ContextOf(caller, context)) return SCARD_E_INVALID_HANDLE;
        ++contexts_[context].cancels;
    }
    Changed();
    return SCARD_S_SUCCESS;
}

void ResourceManager::ReleaseCardLocked(SCARDHANDLE handle) {
    auto it = cards_.find(handle);
    if (it == cards_.end()) return;
    Reader& reader = *it->second.reader;
    if (reader.transaction == handle) {
        reader.transaction = 0;
        reader.transactionDepth = 0;
    }
    if (reader.exclusive == handle) {
        reader.exclusive = 0;
        reader.direct = false;
    }
    if (reader.connections > 0) --reader.connections;
    cards_.erase(it);
}

void ResourceManager::ProcessCame(std::uint64_t process) {
    std::lock_guard lock(mutex_);
    processes_.insert(process);
}

void ResourceManager::ProcessGone(std::uint64_t process) {
    std::vector<std::pair<std::shared_ptr<Reader>, std::shared_ptr<std::atomic<std::uint64_t>>>> pending;
    {
        std::lock_guard lock(mutex_);
        processes_.erase(process);
        std::vector<SCARDHANDLE> handles;
        for (const auto& [handle, card] : cards_)
            if (card.process == process) handles.push_back(handle);
        for (SCARDHANDLE handle : handles) {
            const Card& card = cards_.at(handle);
            pending.emplace_back(card.reader, card.control);
            ReleaseCardLocked(handle);
        }
        for (auto it = contexts_.begin(); it != contexts_.end();)
            it = it->second.process == process ? contexts_.erase(it) : std::next(it);
    }
    // A control request of the gone process that still waits in a driver ends with it, and with it
    // the reader's lock it holds.
    for (const auto& [reader, cookie] : pending)
        if (KernelFile* file = reader->file.get(); file != nullptr && cookie->load() != 0) file->Cancel(cookie->load());
    Changed();
}

std::size_t ResourceManager::HeldBy(std::uint64_t process) const {
    std::lock_guard lock(mutex_);
    auto held = std::count_if(contexts_.begin(), contexts_.end(), [&](const auto& c) { return c.second.process == process; }) +
                std::count_if(cards_.begin(), cards_.end(), [&](const auto& c) { return c.second.process == process; });
    return static_cast<std::size_t>(held);
}

// --- the reader database ---

const std::vector<scard::ReaderEntry>& ResourceManager::EntriesLocked() const {
    // The count is read before the entries: a write committed meanwhile moves it past the one kept.
    std::uint64_t count = 0;
    const bool counted = platform::RegistryWriteCount(count);
    if (!counted || !entriesRead_ || count != entriesCount_) {
        entries_ = database_.Entries();
        entriesRead_ = counted;
        entriesCount_ = count;
    }
    return entries_;
}

// The published reader an entry of the database stands for; none when the entry's own name is a
// published reader's (that name is the reader's), or when no reader has its device's name or path.
std::shared_ptr<ResourceManager::Reader> ResourceManager::EntryReaderLocked(const scard::ReaderEntry& entry) const {
    for (const auto& reader : readers_) {
        if (scard::SameName(entry.name, reader->name)) return nullptr;
        if (scard::SameName(entry.device, reader->name) || scard::SameName(entry.device, reader->path)) return reader;
    }
    return nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<ResourceManager::Reader>>> ResourceManager::ListedReaders() const {
    std::vector<std::pair<std::string, std::shared_ptr<Reader>>> listed;
    for (const auto& reader : readers_) listed.emplace_back(reader->name, reader);
    for (const auto& entry : EntriesLocked())
        if (auto reader = EntryReaderLocked(entry)) listed.emplace_back(entry.name, std::move(reader));
    return listed;
}

std::shared_ptr<ResourceManager::Reader> ResourceManager::FindReader(const std::string& name) const {
    // As ListedReaders would list it: the published names first, then the database's.
    for (const auto& reader : readers_)
        if (scard::SameName(reader->name, name)) return reader;
    for (const auto& entry : EntriesLocked())
        if (scard::SameName(entry.name, name))
            if (auto reader = EntryReaderLocked(entry)) return reader;
    return nullptr;
}

LONG ResourceManager::ListReaders(const ScardCaller& caller, SCARDCONTEXT context,
                                  const std::vector<std::string>& groups, std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    if (context != 0 && !ContextOf(caller, context)) return SCARD_E_INVALID_HANDLE;
    const auto& entries = EntriesLocked();
    for (const auto& [name, reader] : ListedReaders()) {
        bool wanted = groups.empty();
        std::vector<std::string> memberOf{scard::kDefaultGroup};
        for (const auto& entry : entries)
            if (scard::SameName(entry.name, name)) memberOf = entry.groups;
        memberOf.push_back(scard::kAllReadersGroup);
        for (const auto& group : groups)
            for (const auto& member : memberOf) wanted = wanted || scard::SameName(group, member);
        if (wanted) names.push_back(name);
    }
    return names.empty() ? SCARD_E_NO_READERS_AVAILABLE : SCARD_S_SUCCESS;
}

LONG ResourceManager::ListReaderGroups(const ScardCaller& caller, SCARDCONTEXT context,
                                       std::vector<std::string>& groups) {
    std::lock_guard lock(mutex_);
    if (context != 0 && !ContextOf(caller, context)) return SCARD_E_INVALID_HANDLE;
    groups.push_back(scard::kDefaultGroup);
    for (const auto& entry : EntriesLocked())
        for (const auto& group : entry.groups)
            if (std::none_of(groups.begin(), groups.end(), [&](const auto& g) { return scard::SameName(g, group); }))
                groups.push_back(group);
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::DatabaseCheck(const ScardCaller& caller, SCARDCONTEXT context) const {
    if (!ContextOf(caller, context)) return SCARD_E_INVALID_HANDLE;
    return caller.privileged ? SCARD_S_SUCCESS : static_cast<LONG>(ERROR_ACCESS_DENIED);
}

LONG ResourceManager::IntroduceReader(const ScardCaller& caller, SCARDCONTEXT context, const std::string& reader,
                                      const std::string& device) {
    std::lock_guard lock(mutex_);
    if (LONG rc = DatabaseCheck(caller, context); rc != SCARD_S_SUCCESS) return rc;
    if (!scard::ValidDatabaseName(reader) || device.empty() || device.size() > 1024) return SCARD_E_INVALID_VALUE;
    bool published = std::any_of(readers_.begin(), readers_.end(),
                                 [&](const auto& r) { return scard::SameName(r->name, reader); });
    if (published || database_.Find(reader)) return SCARD_E_DUPLICATE_READER;
    LONG rc = database_.Store({reader, device, {scard::kDefaultGroup}});
    return rc;
}

LONG ResourceManager::ForgetReader(const ScardCaller& caller, SCARDCONTEXT context, const std::string& reader) {
    std::lock_guard lock(mutex_);
    if (LONG rc = DatabaseCheck(caller, context); rc != SCARD_S_SUCCESS) return rc;
    if (!scard::ValidDatabaseName(reader)) return SCARD_E_INVALID_VALUE;
    if (!database_.Find(reader)) return SCARD_E_UNKNOWN_READER;
    return database_.Remove(reader);
}

LONG ResourceManager::IntroduceGroup(const ScardCaller& caller, SCARDCONTEXT context, const std::string& group) {
    std::lock_guard lock(mutex_);
    if (LONG rc = DatabaseCheck(caller, context); rc != SCARD_S_SUCCESS) return rc;
    // A group exists through its readers: it is stored when the first reader joins it.
    return scard::ValidDatabaseName(group) ? SCARD_S_SUCCESS : SCARD_E_INVALID_VALUE;
}

LONG ResourceManager::ForgetGroup(const ScardCaller& caller, SCARDCONTEXT context, const std::string& group) {
    std::lock_guard lock(mutex_);
    if (LONG rc = DatabaseCheck(caller, context); rc != SCARD_S_SUCCESS) return rc;
    if (!scard::ValidDatabaseName(group)) return SCARD_E_INVALID_VALUE;
    for (auto entry : database_.Entries()) {
        auto end = std::remove_if(entry.groups.begin(), entry.groups.end(),
                                  [&](const auto& g) { return scard::SameName(g, group); });
        if (end == entry.groups.end()) continue;
        entry.groups.erase(end, entry.groups.end());
        if (LONG rc = database_.Store(entry); rc != ERROR_SUCCESS) return rc;
    }
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::ChangeGroups(const ScardCaller& caller, SCARDCONTEXT context, const std::string& reader,
                                   const std::string& group, bool add) {
    std::lock_guard lock(mutex_);
    if (LONG rc = DatabaseCheck(caller, context); rc != SCARD_S_SUCCESS) return rc;
    if (!scard::ValidDatabaseName(reader) || !scard::ValidDatabaseName(group)) return SCARD_E_INVALID_VALUE;
    auto entry = database_.Find(reader);
    if (!entry) {
        // A published reader gets an entry of its own once its groups change.
        auto it = std::find_if(readers_.begin(), readers_.end(),
                               [&](const auto& r) { return scard::SameName(r->name, reader); });
        if (it == readers_.end()) return SCARD_E_UNKNOWN_READER;
        entry = scard::ReaderEntry{(*it)->name, (*it)->name, {scard::kDefaultGroup}};
    }
    auto member = [&](const auto& g) { return scard::SameName(g, group); };
    if (!add)
        std::erase_if(entry->groups, member);
    else if (std::none_of(entry->groups.begin(), entry->groups.end(), member))
        entry->groups.push_back(group);
    return database_.Store(*entry);
}

// --- connections ---

LONG ResourceManager::CheckShare(const Reader& reader, DWORD share, SCARDHANDLE self) const {
    std::uint32_t others = reader.connections;
    bool selfConnected = self != 0 && cards_.count(self) != 0;
    if (selfConnected) --others;
    if (reader.exclusive != 0 && reader.exclusive != self) return SCARD_E_SHARING_VIOLATION;
    // Exclusive and direct use want the reader to themselves.
    if ((share == SCARD_SHARE_EXCLUSIVE || share == SCARD_SHARE_DIRECT) && others > 0) return SCARD_E_SHARING_VIOLATION;
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::PowerUp(Reader& reader, DWORD protocols, DWORD& protocol, std::uint32_t resetKind) {
    if (!reader.file) return SCARD_E_READER_UNAVAILABLE;
    DWORD current = 0;
    bool powered;
    {
        std::lock_guard lock(mutex_);
        if (!reader.present) return SCARD_W_REMOVED_CARD;
        // A card that did not answer before is tried again: it may have been busy or out of place.
        powered = !reader.mute && reader.driverState >= scard::SCARD_NEGOTIABLE;
        current = reader.driverState == scard::SCARD_SPECIFIC ? reader.protocol : 0;
    }
    if (resetKind != 0 || !powered) {
        std::vector<std::uint8_t> answer;
        std::uint32_t kind = resetKind != 0 ? resetKind : scard::SCARD_COLD_RESET;
        NTSTATUS status = reader.file->Control(scard::IOCTL_SMARTCARD_POWER, Word(kind), kAtrRoom, answer);
        if (!NT_SUCCESS(status) || answer.empty()) {
            std::lock_guard lock(mutex_);
            reader.mute = CardSilent(status);
            reader.driverState = std::min<std::uint32_t>(reader.driverState, scard::SCARD_PRESENT);
            return NT_SUCCESS(status) ? SCARD_W_UNRESPONSIVE_CARD : CardResult(status);
        }
        std::lock_guard lock(mutex_);
        reader.atr.assign(answer.begin(), answer.end());
        reader.mute = false;
        reader.driverState = scard::SCARD_NEGOTIABLE;
        reader.protocol = 0;
        // A card found unpowered lost whatever the other connections had done with it (it may even
        // be another card, swapped faster than the tracking saw): for them it counts as reset. The
        // callers that reset on purpose have counted it already.
        if (resetKind == 0) ++reader.resets;
        current = 0;
    }
    if (current != 0) {
        if ((protocols & current) == 0) return SCARD_E_PROTO_MISMATCH;
        protocol = current;
        return SCARD_S_SUCCESS;
    }
    std::vector<std::uint8_t> chosen;
    NTSTATUS status = reader.file->Control(scard::IOCTL_SMARTCARD_SET_PROTOCOL, Word(protocols), 4, chosen);
    if (!NT_SUCCESS(status)) return status == kStatusNoMedia ? SCARD_W_REMOVED_CARD : SCARD_E_PROTO_MISMATCH;
    protocol = ReadWord(chosen);
    std::lock_guard lock(mutex_);
    reader.protocol = protocol;
    reader.driverState = scard::SCARD_SPECIFIC;
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::Connect(const ScardCaller& caller, SCARDCONTEXT context, const std::string& name, DWORD share,
                              DWORD protocols, SCARDHANDLE& handle, DWORD& protocol) {
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard lock(mutex_);
        if (!ContextOf(caller, context)) return SCARD_E_INVALID_HANDLE;
        if (share != SCARD_SHARE_SHARED && share != SCARD_SHARE_EXCLUSIVE && share != SCARD_SHARE_DIRECT)
            return SCARD_E_INVALID_VALUE;
        if (share != SCARD_SHARE_DIRECT && !ValidProtocols(protocols)) return SCARD_E_INVALID_VALUE;
        reader = FindReader(name);
        if (!reader) return SCARD_E_UNKNOWN_READER;
        if (LONG rc = CheckShare(*reader, share, 0); rc != SCARD_S_SUCCESS) return rc;
    }
    std::lock_guard io(reader->io);
    protocol = 0;
    if (share != SCARD_SHARE_DIRECT || (protocols != 0 && ValidProtocols(protocols))) {
        LONG rc = PowerUp(*reader, protocols, protocol, 0);
        if (rc != SCARD_S_SUCCESS && !(share == SCARD_SHARE_DIRECT && rc == SCARD_W_REMOVED_CARD)) return rc;
    }
    Lock lock(mutex_);
    if (reader->gone) return SCARD_E_READER_UNAVAILABLE;
    if (!ContextOf(caller, context)) return SCARD_E_INVALID_HANDLE;
    if (LONG rc = CheckShare(*reader, share, 0); rc != SCARD_S_SUCCESS) return rc;
    auto held = std::count_if(cards_.begin(), cards_.end(), [&](const auto& c) { return c.second.process == caller.process; });
    if (static_cast<std::size_t>(held) >= kMaxCardsPerProcess) return SCARD_E_NO_MEMORY;
    handle = NewHandleValue();
    Card& made = cards_[handle] =
        Card{caller.process, context, reader, name, share, protocol, reader->insertion, reader->resets};
    made.pid = caller.pid;
    made.uid = caller.uid;
    made.serial = ++lastCardSerial_;
    ++reader->connections;
    if (share != SCARD_SHARE_SHARED) {
        reader->exclusive = handle;
        reader->direct = share == SCARD_SHARE_DIRECT;
    }
    lock.unlock();
    Changed();
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::UseCard(const ScardCaller& caller, SCARDHANDLE handle, Lock& lock, Card*& card, bool checkCard,
                              bool wait, std::uint64_t* turn) {
    std::shared_ptr<Reader> waitsOn;  // the reader whose line the request stands in
    std::uint64_t place = 0;
    bool told = false;
    const auto done = [&](LONG rc) {
        if (place != 0) {
            LeaveLineLocked(*waitsOn, place);
            // A parked transmit may be first in line now: the gate's next holder may be nobody.
            if (!waitsOn->parked.empty()) RequestPump(waitsOn);
        }
        return rc;
    };
    for (;;) {
        auto it = cards_.find(handle);
        if (it == cards_.end() || it->second.process != caller.process) return done(SCARD_E_INVALID_HANDLE);
        card = &it->second;
        Reader& reader = *card->reader;
        if (stopping_) return done(SCARD_E_SYSTEM_CANCELLED);
        if (reader.gone) return done(SCARD_E_READER_UNAVAILABLE);
        if (checkCard && card->share != SCARD_SHARE_DIRECT) {
            if (card->insertion != reader.insertion) return done(SCARD_W_REMOVED_CARD);
            if (card->resets != reader.resets) return done(SCARD_W_RESET_CARD);
        }
        if (!wait || reader.transaction == handle) return done(SCARD_S_SUCCESS);
        if (reader.transaction == 0 && (reader.line.empty() || reader.line.front() == place)) {
            if (turn == nullptr) return done(SCARD_S_SUCCESS);
            if (place == 0) place = JoinLineLocked(reader, handle);
            *turn = reader.toReader = place;
            return SCARD_S_SUCCESS;
        }
        // Behind requests that have all gone on to the reader (and so will reach it before any
        // transaction can begin): this one follows them there, keeping its place in the line.
        if (turn != nullptr && reader.transaction == 0 && AllBeforeAtReaderLocked(reader, place)) {
            if (place == 0) place = JoinLineLocked(reader, handle);
            *turn = reader.toReader = place;
            // Those behind it may follow now.
            if (reader.line.back() != place) reader.lineMoved.notify_all();
            return SCARD_S_SUCCESS;
        }
        if (place == 0) {
            waitsOn = card->reader;
            place = JoinLineLocked(reader, handle);
        }
        if (!told && reader.transaction != 0) {
            told = true;
            LogWaitLocked(caller, reader, reader.line.size() - 1);
        }
        WaitInLineLocked(lock, *waitsOn, kWaitSlice);
    }
}

void ResourceManager::LogWaitLocked(const ScardCaller& caller, const Reader& reader, std::size_t before) {
    UserLog(caller.uid, "smart card: a request of process " + std::to_string(caller.pid) +
                            " waits for the transaction on \"" + reader.name + "\" (" + std::to_string(before) +
                            " before it)");
}

void ResourceManager::UserLog(uid_t user, const std::string& line) {
    if (userLog_)
        userLog_(user, line);
    else if (log_)
        log_(line);
}

bool ResourceManager::AllBeforeAtReaderLocked(const Reader& reader, std::uint64_t place) {
    // The line is in the order of the turns; those that went on to the reader are its first ones.
    std::uint64_t before = 0;
    for (std::uint64_t waiting : reader.line) {
        if (waiting == place) break;
        before = waiting;
    }
    return before != 0 && before <= reader.toReader;
}

std::uint64_t ResourceManager::JoinLineLocked(Reader& reader, SCARDHANDLE handle) {
    const std::uint64_t place = ++lastTurn_;
    reader.line.push_back(place);
    reader.lineHandles.emplace(place, handle);
    return place;
}

void ResourceManager::LeaveLineLocked(Reader& reader, std::uint64_t turn) {
    if (turn == 0) return;
    const bool first = !reader.line.empty() && reader.line.front() == turn;
    std::erase(reader.line, turn);
    reader.lineHandles.erase(turn);
    if (first) reader.lineMoved.notify_all();  // the next one's turn
}

LONG ResourceManager::UseReader(const ScardCaller& caller, SCARDHANDLE handle, IoLock& io, Lock& lock, Card*& card,
                                bool checkCard) {
    for (;;) {
        std::shared_ptr<Reader> reader;
        std::uint64_t turn = 0;
        {
            Lock first(mutex_);
            if (LONG rc = UseCard(caller, handle, first, card, checkCard, true, &turn); rc != SCARD_S_SUCCESS)
                return rc;
            reader = card->reader;
        }
        IoLock readerIo(reader->io);
        Lock checked(mutex_);
        LeaveLineLocked(*reader, turn);
        if (LONG rc = UseCard(caller, handle, checked, card, checkCard, false); rc != SCARD_S_SUCCESS) return rc;
        // A transaction begun while this request waited for the reader: wait for its end as well.
        if (reader->transaction != 0 && reader->transaction != handle) continue;
        io = std::move(readerIo);
        lock = std::move(checked);
        return SCARD_S_SUCCESS;
    }
}

LONG ResourceManager::Dispose(const std::shared_ptr<Reader>& reader, DWORD disposition, DWORD keepProtocol) {
    if (disposition == SCARD_LEAVE_CARD) return SCARD_S_SUCCESS;
    if (!reader->file) return SCARD_E_READER_UNAVAILABLE;
    {
        std::lock_guard lock(mutex_);
        if (!reader->present) return SCARD_S_SUCCESS;
        ++reader->resets;
    }
    std::vector<std::uint8_t> out;
    if (disposition == SCARD_RESET_CARD) {
        DWORD protocol = 0;
        LONG rc = PowerUp(*reader, keepProtocol != 0 ? keepProtocol : SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, protocol,
                          scard::SCARD_WARM_RESET);
        return rc == SCARD_E_PROTO_MISMATCH ? SCARD_S_SUCCESS : rc;
    }
    if (disposition == SCARD_UNPOWER_CARD) {
        NTSTATUS status = reader->file->Control(scard::IOCTL_SMARTCARD_POWER, Word(scard::SCARD_POWER_DOWN), 0, out);
        std::lock_guard lock(mutex_);
        reader->driverState = scard::SCARD_PRESENT;
        reader->protocol = 0;
        return CardResult(status);
    }
    NTSTATUS status = reader->file->Control(scard::IOCTL_SMARTCARD_EJECT, {}, 0, out);
    return NT_SUCCESS(status) ? SCARD_S_SUCCESS : SCARD_E_CANT_DISPOSE;
}

LONG ResourceManager::Reconnect(const ScardCaller& caller, SCARDHANDLE handle, DWORD share, DWORD protocols,
                                DWORD initialization, DWORD& protocol) {
    CardCall call(*this, caller, handle);
    std::shared_ptr<Reader> reader;
    IoLock io;
    bool sameCard;
    {
        Lock lock;
        Card* card = nullptr;
        if (LONG rc = UseReader(caller, handle, io, lock, card, false); rc != SCARD_S_SUCCESS) return rc;
        if (share != SCARD_SHARE_SHARED && share != SCARD_SHARE_EXCLUSIVE && share != SCARD_SHARE_DIRECT)
            return SCARD_E_INVALID_VALUE;
        if (initialization > SCARD_UNPOWER_CARD) return SCARD_E_INVALID_VALUE;
        if (share != SCARD_SHARE_DIRECT && !ValidProtocols(protocols)) return SCARD_E_INVALID_VALUE;
        reader = card->reader;
        if (LONG rc = CheckShare(*reader, share, handle); rc != SCARD_S_SUCCESS) return rc;
        sameCard = card->insertion == reader->insertion;
    }
    LONG rc = SCARD_S_SUCCESS;
    protocol = 0;
    if (share != SCARD_SHARE_DIRECT || (protocols != 0 && ValidProtocols(protocols))) {
        std::uint32_t kind = 0;
        if (sameCard && initialization == SCARD_RESET_CARD) kind = scard::SCARD_WARM_RESET;
        if (sameCard && initialization == SCARD_UNPOWER_CARD) kind = scard::SCARD_COLD_RESET;
        if (kind != 0) {
            std::lock_guard lock(mutex_);
            ++reader->resets;
        }
        rc = PowerUp(*reader, protocols, protocol, kind);
        if (rc != SCARD_S_SUCCESS && !(share == SCARD_SHARE_DIRECT && rc == SCARD_W_REMOVED_CARD)) return rc;
        rc = SCARD_S_SUCCESS;
    }
    Lock lock(mutex_);
    auto it = cards_.find(handle);
    if (it == cards_.end()) return SCARD_E_INVALID_HANDLE;
    if (LONG check = CheckShare(*reader, share, handle); check != SCARD_S_SUCCESS) return check;
    Card& card = it->second;
    card.share = share;
    card.protocol = protocol;
    card.insertion = reader->insertion;
    card.resets = reader->resets;
    if (share == SCARD_SHARE_SHARED) {
        if (reader->exclusive == handle) reader->exclusive = 0;
        reader->direct = false;
    } else {
        reader->exclusive = handle;
        reader->direct = share == SCARD_SHARE_DIRECT;
    }
    lock.unlock();
    Changed();
    return rc;
}

LONG ResourceManager::Disconnect(const ScardCaller& caller, SCARDHANDLE handle, DWORD disposition) {
    if (disposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
    std::shared_ptr<Reader> reader;
    bool sameCard;
    {
        std::lock_guard lock(mutex_);
        auto it = cards_.find(handle);
        if (it == cards_.end() || it->second.process != caller.process) return SCARD_E_INVALID_HANDLE;
        reader = it->second.reader;
        sameCard = it->second.insertion == reader->insertion && !reader->gone;
        ReleaseCardLocked(handle);
    }
    Changed();
    if (!sameCard || disposition == SCARD_LEAVE_CARD) return SCARD_S_SUCCESS;
    std::lock_guard io(reader->io);
    {
        // Another handle's transaction keeps the card as it is until it ends; looked at under the
        // reader's lock, so that none can begin before the disposition is done.
        std::lock_guard lock(mutex_);
        if (reader->transaction != 0) return SCARD_S_SUCCESS;
    }
    Dispose(reader, disposition, 0);
    Changed();
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::BeginTransaction(const ScardCaller& caller, SCARDHANDLE handle) {
    CardCall call(*this, caller, handle);
    std::shared_ptr<Reader> reader;
    {
        Lock lock(mutex_);
        Card* card = nullptr;
        if (LONG rc = UseCard(caller, handle, lock, card, true, true); rc != SCARD_S_SUCCESS) return rc;
        reader = card->reader;
        reader->transaction = handle;
        ++reader->transactionDepth;
    }
    // A request of another handle that saw no transaction holds the reader's lock until it is done:
    // the transaction begins after it.
    { std::lock_guard io(reader->io); }
    Changed();
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::EndTransaction(const ScardCaller& caller, SCARDHANDLE handle, DWORD disposition) {
    if (disposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
    CardCall call(*this, caller, handle);
    std::shared_ptr<Reader> reader;
    DWORD protocol = 0;
    {
        Lock lock(mutex_);
        Card* card = nullptr;
        LONG rc = UseCard(caller, handle, lock, card, true, false);
        if (card != nullptr && card->reader->transaction != handle && rc == SCARD_S_SUCCESS) return SCARD_E_NOT_TRANSACTED;
        if (rc != SCARD_S_SUCCESS) return rc;
        reader = card->reader;
        protocol = card->protocol;
        if (--reader->transactionDepth > 0) return SCARD_S_SUCCESS;
    }
    LONG rc = SCARD_S_SUCCESS;
    if (disposition != SCARD_LEAVE_CARD) {
        std::lock_guard io(reader->io);
        rc = Dispose(reader, disposition, protocol);
        std::lock_guard lock(mutex_);
        // The caller's own handle stays usable after its reset.
        if (auto it = cards_.find(handle); it != cards_.end()) it->second.resets = reader->resets;
    }
    {
        std::lock_guard lock(mutex_);
        if (reader->transaction == handle) {
            reader->transaction = 0;
            reader->transactionDepth = 0;
        }
    }
    Changed();
    return rc;
}

// --- idle transactions ---

std::uint64_t ResourceManager::CallBegins(const ScardCaller& caller, SCARDHANDLE handle) {
    std::lock_guard lock(mutex_);
    return CallBeginsLocked(caller, handle);
}

std::uint64_t ResourceManager::CallBeginsLocked(const ScardCaller& caller, SCARDHANDLE handle) {
    auto it = cards_.find(handle);
    if (it == cards_.end() || it->second.process != caller.process) return 0;
    ++it->second.calls;
    return it->second.serial;
}

void ResourceManager::CallEnds(SCARDHANDLE handle, std::uint64_t serial) {
    if (serial == 0) return;
    std::lock_guard lock(mutex_);
    auto it = cards_.find(handle);
    if (it == cards_.end() || it->second.serial != serial) return;
    Card& card = it->second;
    --card.calls;
    card.lastCall = std::chrono::steady_clock::now();
    if (card.calls == 0 && card.reader->transaction == handle) ArmTransactionTimerLocked(card.lastCall + kTransactionIdleBound);
}

void ResourceManager::ArmTransactionTimerLocked(std::chrono::steady_clock::time_point due) {
    // A later time than the one the timer sleeps to is found when it wakes.
    if (due >= transactionTimerAt_) return;
    transactionTimerAt_ = due;
    transactionWake_.notify_all();
}

void ResourceManager::RunTransactionTimer() {
    Lock lock(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        auto earliest = std::chrono::steady_clock::time_point::max();
        std::shared_ptr<Reader> due;
        for (const auto& reader : readers_) {
            if (reader->transaction == 0) continue;
            auto it = cards_.find(reader->transaction);
            if (it == cards_.end() || it->second.calls > 0) continue;
            const auto end = it->second.lastCall + kTransactionIdleBound;
            if (end <= now) {
                due = reader;
                break;
            }
            earliest = std::min(earliest, end);
        }
        if (due) {
            lock.unlock();
            EndIdleTransaction(due);
            lock.lock();
            continue;
        }
        transactionTimerAt_ = earliest;
        if (earliest == std::chrono::steady_clock::time_point::max())
            transactionWake_.wait(lock);
        else
            transactionWake_.wait_until(lock, earliest);
    }
}

void ResourceManager::EndIdleTransaction(const std::shared_ptr<Reader>& reader) {
    // The reader first, as every request takes it: no request reaches the card between the end and
    // the reset, and a call of the holder that has it now is seen below.
    IoLock io(reader->io);
    pid_t pid = 0;
    uid_t holder = 0;
    DWORD protocol = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || reader->gone || reader->transaction == 0) return;
        auto it = cards_.find(reader->transaction);
        if (it == cards_.end()) return;
        const Card& card = it->second;
        // A call of the holder came meanwhile (or runs): it keeps its transaction.
        if (card.calls > 0 || std::chrono::steady_clock::now() < card.lastCall + kTransactionIdleBound) return;
        pid = card.pid;
        holder = card.uid;
        protocol = card.protocol;
        reader->transaction = 0;
        reader->transactionDepth = 0;
        if (reader->present) {
            // The card is reset: the holder's next call learns it (SCARD_W_RESET_CARD), as every other
            // handle's does, but for the requests that waited for the transaction: they go on, the
            // first to reach the card after the reset.
            const std::uint64_t before = reader->resets++;
            for (const auto& [place, handle] : reader->lineHandles)
                if (auto waiting = cards_.find(handle); waiting != cards_.end() && waiting->second.resets == before)
                    waiting->second.resets = reader->resets;
        }
    }
    // The holder's doing, written under his budget: a user who holds transactions and leaves them
    // idle, one after another, writes no more lines than any other of his doings.
    UserLog(holder, "smart card: the transaction of process " + std::to_string(pid) + " on \"" + reader->name +
                        "\" ended after " + std::to_string(std::chrono::seconds(kTransactionIdleBound).count()) +
                        " s without a call on the card; the card is reset");
    if (reader->file) {
        DWORD used = 0;
        PowerUp(*reader, protocol != 0 ? protocol : SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, used, scard::SCARD_WARM_RESET);
    }
    io.unlock();
    Changed();
}

LONG ResourceManager::Status(const ScardCaller& caller, SCARDHANDLE handle, std::string& name, DWORD& state,
                             DWORD& protocol, std::string& atr) {
    CardCall call(*this, caller, handle);
    Lock lock(mutex_);
    Card* card = nullptr;
    if (LONG rc = UseCard(caller, handle, lock, card, true, false); rc != SCARD_S_SUCCESS) return rc;
    const Reader& reader = *card->reader;
    name = card->name;
    state = reader.present ? reader.driverState : scard::SCARD_ABSENT;
    protocol = card->protocol;
    atr = reader.present ? reader.atr : std::string();
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::Transmit(const ScardCaller& caller, SCARDHANDLE handle, DWORD& protocol,
                               const std::string& command, std::string& answer) {
    struct Ended {
        LONG rc;
        DWORD protocol;
        std::string answer;
    };
    auto ended = std::make_shared<AwaitedResult<Ended>>();
    TransmitAsync(caller, handle, protocol, command, [ended](LONG rc, DWORD used, const std::string& bytes) {
        ended->Set({rc, used, bytes});
    });
    // The driver holds a request as long as it has reason to; whoever needs it to end cancels it.
    Ended result = ended->Wait();
    protocol = result.protocol;
    answer = std::move(result.answer);
    return result.rc;
}

void ResourceManager::TransmitAsync(const ScardCaller& caller, SCARDHANDLE handle, DWORD protocol,
                                    const std::string& command, TransmitDone answer) {
    std::shared_ptr<Reader> reader;
    LONG refused = SCARD_S_SUCCESS;
    bool giveBack = false;
    TransmitDone done;
    {
        Lock lock(mutex_);
        // The call lasts until it is answered, parked or in the driver: counted under the same hold of
        // the lock that finds the card, which every transmit of every reader takes.
        const std::uint64_t serial = CallBeginsLocked(caller, handle);
        done = [this, handle, serial, answer = std::move(answer)](LONG rc, DWORD used, const std::string& bytes) {
            CallEnds(handle, serial);
            answer(rc, used, bytes);
        };
        Card* card = nullptr;
        refused = UseCard(caller, handle, lock, card, true, false);
        if (refused == SCARD_S_SUCCESS) {
            reader = card->reader;
            // The reader at once when nothing is before this request; else it waits in the line,
            // parked: whoever gives the reader back when its turn has come starts it.
            const bool first = reader->transaction == handle || (reader->transaction == 0 && reader->line.empty());
            if (!first || !reader->io.try_lock()) {
                if (reader->transaction != 0 && reader->transaction != handle)
                    LogWaitLocked(caller, *reader, reader->line.size());
                const std::uint64_t place = JoinLineLocked(*reader, handle);
                reader->parked.push_back(ParkedTransmit{place, caller, handle, protocol, command, std::move(done)});
                if (parkedReaders_.insert(reader).second) ++parkedReaderCount_;
                return;
            }
            if (card->protocol == 0 || (protocol != card->protocol && protocol != SCARD_PROTOCOL_RAW)) {
                refused = SCARD_E_PROTO_MISMATCH;
                giveBack = true;
            } else {
                protocol = card->protocol;
            }
        }
    }
    if (giveBack) reader->io.unlock();
    if (refused != SCARD_S_SUCCESS) return done(refused, protocol, std::string());
    StartTransmit(reader, protocol, command, std::move(done));
}

void ResourceManager::StartTransmit(const std::shared_ptr<Reader>& reader, DWORD protocol, const std::string& command,
                                    TransmitDone done) {
    if (!reader->file) {
        reader->io.unlock();
        return done(SCARD_E_READER_UNAVAILABLE, protocol, std::string());
    }
    std::vector<std::uint8_t> in = Word(protocol);
    auto header = Word(8);
    in.insert(in.end(), header.begin(), header.end());
    in.insert(in.end(), command.begin(), command.end());
    // The reader is the request's until it ends: its completion gives it back (starting the next
    // parked transmit there) before the answer goes, so that the caller's next request finds it free.
    reader->file->ControlAsync(
        scard::IOCTL_SMARTCARD_TRANSMIT, in, 8 + scard::kMaxScardData - 64,
        [this, reader, protocol, done = std::move(done)](NTSTATUS status, std::vector<std::uint8_t>& out) {
            if (status == STATUS_INVALID_DEVICE_STATE) {
                // The card is not powered (whatever was thought): the next connection powers it up.
                std::lock_guard lock(mutex_);
                reader->driverState = std::min<std::uint32_t>(reader->driverState, scard::SCARD_PRESENT);
            }
            reader->io.unlock();
            if (!NT_SUCCESS(status)) return done(CardResult(status), protocol, std::string());
            if (out.size() < 8) return done(SCARD_F_COMM_ERROR, protocol, std::string());
            done(SCARD_S_SUCCESS, protocol, std::string(out.begin() + 8, out.end()));
        });
}

LONG ResourceManager::Control(const ScardCaller& caller, SCARDHANDLE handle, DWORD code, const std::string& input,
                              DWORD outRoom, std::string& output) {
    // The resource manager's own requests stay its own: they would confuse its view of the card.
    static constexpr std::uint32_t kReserved[] = {
        scard::IOCTL_SMARTCARD_POWER,      scard::IOCTL_SMARTCARD_IS_PRESENT, scard::IOCTL_SMARTCARD_IS_ABSENT,
        scard::IOCTL_SMARTCARD_SET_PROTOCOL, scard::IOCTL_SMARTCARD_EJECT,    scard::IOCTL_SMARTCARD_SWALLOW,
        scard::IOCTL_SMARTCARD_CONFISCATE};
    // A direct connection may power the card and select its protocol itself; the card counts as
    // reset for every other handle then.
    const bool directOwn = code == scard::IOCTL_SMARTCARD_POWER || code == scard::IOCTL_SMARTCARD_SET_PROTOCOL;
    if (std::find(std::begin(kReserved), std::end(kReserved), code) != std::end(kReserved) && !directOwn)
        return static_cast<LONG>(ERROR_INVALID_FUNCTION);
    // Lasts as long as the driver takes (a PIN entered on the reader's keys): no idle time.
    CardCall call(*this, caller, handle);
    std::shared_ptr<Reader> reader;
    std::shared_ptr<std::atomic<std::uint64_t>> cookie;
    IoLock io;
    {
        Lock lock;
        Card* card = nullptr;
        if (LONG rc = UseReader(caller, handle, io, lock, card, true); rc != SCARD_S_SUCCESS) return rc;
        if (directOwn && card->share != SCARD_SHARE_DIRECT) return static_cast<LONG>(ERROR_INVALID_FUNCTION);
        reader = card->reader;
        cookie = card->control;
        if (code == scard::IOCTL_SMARTCARD_POWER) {
            ++reader->resets;
            card->resets = reader->resets;
        }
    }
    std::vector<std::uint8_t> out;
    if (!reader->file) return SCARD_E_READER_UNAVAILABLE;
    // The request may wait in the driver (for a user's keys): the card's end cancels it.
    NTSTATUS status = reader->file->Control(code, std::vector<std::uint8_t>(input.begin(), input.end()),
                                            std::min<DWORD>(outRoom, scard::kMaxScardData), out, cookie.get());
    if (directOwn && NT_SUCCESS(status)) DirectPowerDone(*reader, code, input, out);
    if (!NT_SUCCESS(status))
        return status == STATUS_BUFFER_TOO_SMALL ? SCARD_E_INSUFFICIENT_BUFFER
                                                 : static_cast<LONG>(platform::NtStatusToWin32Error(status));
    output.assign(out.begin(), out.end());
    return SCARD_S_SUCCESS;
}

void ResourceManager::DirectPowerDone(Reader& reader, DWORD code, const std::string& input,
                                      const std::vector<std::uint8_t>& out) {
    Lock lock(mutex_);
    if (code == scard::IOCTL_SMARTCARD_SET_PROTOCOL) {
        reader.protocol = ReadWord(out);
        reader.driverState = scard::SCARD_SPECIFIC;
    } else if (ReadWord(std::vector<std::uint8_t>(input.begin(), input.end())) == scard::SCARD_POWER_DOWN) {
        reader.driverState = scard::SCARD_PRESENT;
        reader.protocol = 0;
    } else {
        reader.atr.assign(out.begin(), out.end());
        reader.mute = out.empty();
        reader.driverState = scard::SCARD_NEGOTIABLE;
        reader.protocol = 0;
    }
    lock.unlock();
    Changed();
}

LONG ResourceManager::GetAttrib(const ScardCaller& caller, SCARDHANDLE handle, DWORD attribute, std::string& value) {
    CardCall call(*this, caller, handle);
    std::shared_ptr<Reader> reader;
    IoLock io;
    {
        Lock lock;
        Card* card = nullptr;
        if (LONG rc = UseReader(caller, handle, io, lock, card, true); rc != SCARD_S_SUCCESS) return rc;
        reader = card->reader;
        auto word = [&](std::uint32_t number) {
            auto bytes = Word(number);
            value.assign(bytes.begin(), bytes.end());
            return SCARD_S_SUCCESS;
        };
        switch (attribute) {
            case scard::SCARD_ATTR_DEVICE_UNIT:
                return word(reader->unit);
            case scard::SCARD_ATTR_DEVICE_IN_USE:
                return word(reader->connections > 1 ? 1 : 0);
            case scard::SCARD_ATTR_DEVICE_FRIENDLY_NAME_A:
                value = card->name + '\0';
                return SCARD_S_SUCCESS;
            case scard::SCARD_ATTR_DEVICE_SYSTEM_NAME_A:
                value = reader->name + '\0';
                return SCARD_S_SUCCESS;
            case scard::SCARD_ATTR_ATR_STRING:
                if (reader->present && !reader->atr.empty()) {
                    value = reader->atr;
                    return SCARD_S_SUCCESS;
                }
                break;
            default:
                if ((attribute >> 16) == scard::SCARD_CLASS_SYSTEM) return kUnsupportedFeature;
        }
    }
    std::vector<std::uint8_t> out;
    if (!reader->file) return SCARD_E_READER_UNAVAILABLE;
    NTSTATUS status = reader->file->Control(scard::IOCTL_SMARTCARD_GET_ATTRIBUTE, Word(attribute), scard::kMaxScardData, out);
    if (!NT_SUCCESS(status)) return CardResult(status);
    value.assign(out.begin(), out.end());
    return SCARD_S_SUCCESS;
}

LONG ResourceManager::SetAttrib(const ScardCaller& caller, SCARDHANDLE handle, DWORD attribute, const std::string& value) {
    CardCall call(*this, caller, handle);
    // The device-in-use value is the reader's: its driver keeps it.
    if ((attribute >> 16) == scard::SCARD_CLASS_SYSTEM && attribute != scard::SCARD_ATTR_DEVICE_IN_USE)
        return kUnsupportedFeature;
    const bool protectionCode = attribute == kSetProtectionCode || attribute == kVerifyProtectionCode;
    std::shared_ptr<Reader> reader;
    IoLock io;
    {
        Lock lock;
        Card* card = nullptr;
        if (LONG rc = UseReader(caller, handle, io, lock, card, true); rc != SCARD_S_SUCCESS) return rc;
        reader = card->reader;
        // A code one user left with the card is that user's: another user's code or verify would
        // wipe it (and reset the card under it) or use it up, whatever he learned of it.
        if (protectionCode && reader->codeUser && reader->codeInsertion == reader->insertion &&
            *reader->codeUser != caller.uid) {
            UserLog(caller.uid, "smart card: protection code of another user on \"" + reader->name +
                                    "\" refused to uid " + std::to_string(caller.uid));
            return SCARD_W_SECURITY_VIOLATION;
        }
    }
    std::vector<std::uint8_t> in = Word(attribute);
    in.insert(in.end(), value.begin(), value.end());
    std::vector<std::uint8_t> out;
    if (!reader->file) return SCARD_E_READER_UNAVAILABLE;
    const LONG rc = CardResult(reader->file->Control(scard::IOCTL_SMARTCARD_SET_ATTRIBUTE, in, 0, out));
    if (protectionCode && rc == SCARD_S_SUCCESS) {
        std::lock_guard lock(mutex_);
        // A verify uses the code up, whether it matched or not.
        if (attribute == kSetProtectionCode) {
            reader->codeUser = caller.uid;
            reader->codeInsertion = reader->insertion;
        } else {
            reader->codeUser.reset();
        }
    }
    return rc;
}

// --- status changes ---

void ResourceManager::WatchState(ReaderWatch& watch, bool& changed) const {
    DWORD current = watch.currentState;
    if (current & SCARD_STATE_IGNORE) {
        watch.eventState = SCARD_STATE_IGNORE;
        return;
    }
    if (watch.name == kPnpNotification) {
        // Readers coming and going, counted in the high word.
        DWORD count = pnpEvents_ & 0xFFFF;
        bool differs = (current >> 16) != count;
        watch.eventState = (count << 16) | (differs ? SCARD_STATE_CHANGED : 0);
        changed = changed || differs;
        return;
    }
    auto reader = FindReader(watch.name);
    DWORD state;
    if (!reader) {
        state = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
        watch.atr.clear();
    } else {
        state = reader->present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
        if (reader->present && reader->mute) state |= SCARD_STATE_MUTE;
        if (reader->connections > 0) state |= SCARD_STATE_INUSE;
        if (reader->exclusive != 0 && !reader->direct) state |= SCARD_STATE_EXCLUSIVE;
        state |= (reader->events & 0xFFFF) << 16;
        watch.atr = reader->present ? reader->atr : std::string();
    }
    bool differs = current == SCARD_STATE_UNAWARE || (current & kStateBits) != (state & kStateBits) ||
                   ((current >> 16) != 0 && (current >> 16) != (state >> 16));
    watch.eventState = state | (differs ? SCARD_STATE_CHANGED : 0);
    changed = changed || differs;
}

std::optional<LONG> ResourceManager::StatusOutcomeLocked(StatusWait& wait,
                                                        std::chrono::steady_clock::time_point now) const {
    bool changed = false;
    for (auto& watch : wait.readers) WatchState(watch, changed);
    if (changed || wait.readers.empty()) return SCARD_S_SUCCESS;
    auto it = contexts_.find(wait.context);
    if (it == contexts_.end()) return SCARD_E_INVALID_HANDLE;
    if (it->second.cancels != wait.cancels) return SCARD_E_CANCELLED;
    if (stopping_) return SCARD_E_SYSTEM_CANCELLED;
    if (wait.timed && now >= wait.deadline) return SCARD_E_TIMEOUT;
    return std::nullopt;
}

LONG ResourceManager::GetStatusChange(const ScardCaller& caller, SCARDCONTEXT context, DWORD timeout,
                                      std::vector<ReaderWatch>& readers) {
    struct Ended {
        LONG rc;
        std::vector<ReaderWatch> readers;
    };
    auto ended = std::make_shared<AwaitedResult<Ended>>();
    GetStatusChangeAsync(caller, context, timeout, readers,
                         [ended](LONG rc, const std::vector<ReaderWatch>& states, bool) { ended->Set({rc, states}); });
    // Every wait ends: by a change, its context's end or cancel, the manager's stop or its time-out.
    Ended result = ended->Wait();
    if (result.readers.size() == readers.size()) readers = std::move(result.readers);
    return result.rc;
}

void ResourceManager::GetStatusChangeAsync(const ScardCaller& caller, SCARDCONTEXT context, DWORD timeout,
                                           std::vector<ReaderWatch> readers, StatusDone done) {
    StatusWait wait;
    wait.context = context;
    wait.timed = timeout != kInfinite;
    const auto now = std::chrono::steady_clock::now();
    wait.deadline = now + std::chrono::milliseconds(timeout);
    wait.readers = std::move(readers);
    std::optional<LONG> outcome;
    {
        std::lock_guard lock(mutex_);
        auto it = contexts_.find(context);
        if (it == contexts_.end() || it->second.process != caller.process) {
            outcome = SCARD_E_INVALID_HANDLE;
        } else {
            wait.cancels = it->second.cancels;
            outcome = StatusOutcomeLocked(wait, now);
            if (!outcome) {
                // The wait holds no thread: whoever changes what it looks at answers it.
                wait.done = std::move(done);
                statusWaits_.push_back(std::move(wait));
                ArmStatusTimerLocked();
                return;
            }
        }
    }
    done(*outcome, wait.readers, true);
}

void ResourceManager::AnswerStatusWaits() {
    std::vector<std::pair<LONG, StatusWait>> ended;
    {
        std::lock_guard lock(mutex_);
        if (statusWaits_.empty()) return;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = statusWaits_.begin(); it != statusWaits_.end();) {
            if (auto outcome = StatusOutcomeLocked(*it, now)) {
                ended.emplace_back(*outcome, std::move(*it));
                it = statusWaits_.erase(it);
            } else {
                ++it;
            }
        }
        ArmStatusTimerLocked();
    }
    for (auto& [rc, wait] : ended) wait.done(rc, wait.readers, false);
}

void ResourceManager::ArmStatusTimerLocked() {
    std::chrono::steady_clock::time_point earliest{};
    for (const auto& wait : statusWaits_)
        if (wait.timed && (earliest == std::chrono::steady_clock::time_point{} || wait.deadline < earliest))
            earliest = wait.deadline;
    if (earliest == statusTimerArmed_) return;
    statusTimerArmed_ = earliest;
    // Set to the earliest time-out (the monotonic clock is the steady clock's), or disarmed with none.
    itimerspec when{};
    if (earliest != std::chrono::steady_clock::time_point{}) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch()).count();
        when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(statusTimer_.Get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void ResourceManager::RunStatusTimer() {
    for (;;) {
        pollfd fds[2] = {{statusTimer_.Get(), POLLIN, 0}, {statusTimerStop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        // Nothing to read: the timer was set anew meanwhile, for a later time.
        std::uint64_t expirations = 0;
        if (::read(statusTimer_.Get(), &expirations, sizeof expirations) < 0) continue;
        {
            // Fired: AnswerStatusWaits sets it anew for whatever is left.
            std::lock_guard lock(mutex_);
            statusTimerArmed_ = {};
        }
        AnswerStatusWaits();
    }
}

}  // namespace syshost
