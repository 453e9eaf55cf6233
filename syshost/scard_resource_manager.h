// The smart-card resource manager's state and operations: the readers drivers publish (each with
// its device file, the card it holds and a thread that tracks the card), the reader database, and
// the contexts and card handles of client processes. Operations come from the channels' threads
// and may block (a transaction held elsewhere, a status change awaited); every such wait ends when
// its process goes, its context is cancelled or released, or the host stops, and a transaction
// whose holder makes no call on its card for 5 s ends (the card reset).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/kernel/io_manager.h"
#include "platform/scard/reader_database.h"
#include "platform/scard/winscard_types.h"

namespace syshost {

class KernelFile;

// Who calls: the process (the host's id of its main connection) and its user.
struct ScardCaller {
    std::uint64_t process = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    bool privileged = false;  // may change the reader database
};

// One reader's state in a status query or answer.
struct ReaderWatch {
    std::string name;
    DWORD currentState = 0;
    DWORD eventState = 0;
    std::string atr;
};

class ResourceManager {
public:
    using LogFn = std::function<void(const std::string&)>;
    // A line a user's request causes (a wait, a refusal), which the log bounds for each user.
    using UserLogFn = std::function<void(uid_t, const std::string&)>;
    // `seed` 0: handle values nobody can foresee; another seed repeats them (for the fuzz target).
    // Without `userLog`, the lines requests cause go to `log` as they come.
    ResourceManager(kernel::IoManager& io, LogFn log, std::uint64_t seed = 0, UserLogFn userLog = {});
    ~ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    // Ends every wait, stops the readers' threads and closes their files. Idempotent.
    void Stop();
    // A device interface came or went (any class; readers' only are taken).
    void InterfaceChanged(const std::string& classGuid, const std::string& path, bool enabled);
    // Reads the reader list anew, as a restart of the smart-card service would, without ending any
    // context, connection or served reader: readers that could not be opened are opened again, and
    // every enabled reader interface the manager does not know (a notice it missed) arrives.
    void ReadReadersAnew();
    // A process that may make contexts, from its first channel until it goes.
    void ProcessCame(std::uint64_t process);
    // The process is gone: its transactions end, its cards are left as they are, its contexts go,
    // and it makes no more (a call still running for it, or a channel it kept, makes nothing).
    void ProcessGone(std::uint64_t process);
    // The contexts and card handles the process holds.
    std::size_t HeldBy(std::uint64_t process) const;

    LONG EstablishContext(const ScardCaller& caller, DWORD scope, SCARDCONTEXT& context);
    LONG ReleaseContext(const ScardCaller& caller, SCARDCONTEXT context);
    LONG IsValidContext(const ScardCaller& caller, SCARDCONTEXT context);
    LONG Cancel(const ScardCaller& caller, SCARDCONTEXT context);

    LONG ListReaders(const ScardCaller& caller, SCARDCONTEXT context, const std::vector<std::string>& groups,
                     std::vector<std::string>& names);
    LONG ListReaderGroups(const ScardCaller& caller, SCARDCONTEXT context, std::vector<std::string>& groups);
    LONG IntroduceReader(const ScardCaller& caller, SCARDCONTEXT context, const std::string& reader,
                         const std::string& device);
    LONG ForgetReader(const ScardCaller& caller, SCARDCONTEXT context, const std::string& reader);
    LONG IntroduceGroup(const ScardCaller& caller, SCARDCONTEXT context, const std::string& group);
    LONG ForgetGroup(const ScardCaller& caller, SCARDCONTEXT context, const std::string& group);
    // Adds the reader to the group (or, with `add` false, takes it out).
    LONG ChangeGroups(const ScardCaller& caller, SCARDCONTEXT context, const std::string& reader,
                      const std::string& group, bool add);

    LONG Connect(const ScardCaller& caller, SCARDCONTEXT context, const std::string& reader, DWORD share,
                 DWORD protocols, SCARDHANDLE& card, DWORD& protocol);
    LONG Reconnect(const ScardCaller& caller, SCARDHANDLE card, DWORD share, DWORD protocols, DWORD initialization,
                   DWORD& protocol);
    LONG Disconnect(const ScardCaller& caller, SCARDHANDLE card, DWORD disposition);
    LONG BeginTransaction(const ScardCaller& caller, SCARDHANDLE card);
    LONG EndTransaction(const ScardCaller& caller, SCARDHANDLE card, DWORD disposition);
    LONG Status(const ScardCaller& caller, SCARDHANDLE card, std::string& reader, DWORD& state, DWORD& protocol,
                std::string& atr);
    LONG Transmit(const ScardCaller& caller, SCARDHANDLE card, DWORD& protocol, const std::string& command,
                  std::string& answer);
    // Transmit without waiting for the card: `done` gets the result, the protocol and the answer on
    // the thread that ends the request (the driver's completion, or the calling one when it ends at
    // once). The reader stays the request's until then.
    using TransmitDone = std::function<void(LONG rc, DWORD protocol, const std::string& answer)>;
    void TransmitAsync(const ScardCaller& caller, SCARDHANDLE card, DWORD protocol, const std::string& command,
                       TransmitDone done);
    LONG Control(const ScardCaller& caller, SCARDHANDLE card, DWORD code, const std::string& input, DWORD outRoom,
                 std::string& output);
    LONG GetAttrib(const ScardCaller& caller, SCARDHANDLE card, DWORD attribute, std::string& value);
    LONG SetAttrib(const ScardCaller& caller, SCARDHANDLE card, DWORD attribute, const std::string& value);
    // `timeout` in ms (INFINITE: none).
    LONG GetStatusChange(const ScardCaller& caller, SCARDCONTEXT context, DWORD timeout,
                         std::vector<ReaderWatch>& readers);
    // The same without holding a thread while it waits: `done` gets the result and the readers' states
    // once the wait ends, on the calling thread when it ends at once (`atOnce`), else on the thread
    // whose change (or the time-out's) ended it, which answers the caller itself.
    using StatusDone = std::function<void(LONG rc, const std::vector<ReaderWatch>& readers, bool atOnce)>;
    void GetStatusChangeAsync(const ScardCaller& caller, SCARDCONTEXT context, DWORD timeout,
                              std::vector<ReaderWatch> readers, StatusDone done);

private:
    struct Reader;
    // A status change awaited: it ends when a watched reader's state differs, its context goes or is
    // cancelled, the manager stops, or its time comes.
    struct StatusWait {
        SCARDCONTEXT context = 0;
        std::uint64_t cancels = 0;
        bool timed = false;
        std::chrono::steady_clock::time_point deadline;
        std::vector<ReaderWatch> readers;
        StatusDone done;
    };
    struct Context {
        std::uint64_t process = 0;
        std::uint64_t cancels = 0;
    };
    struct Card {
        std::uint64_t process = 0;
        SCARDCONTEXT context = 0;
        std::shared_ptr<Reader> reader;
        std::string name;  // the name it was connected by
        DWORD share = 0;
        DWORD protocol = 0;
        std::uint64_t insertion = 0;  // the reader's card it was connected to
        std::uint64_t resets = 0;     // the resets it has seen
        // The control request it has in the driver (0: none), so that its end can cancel it.
        std::shared_ptr<std::atomic<std::uint64_t>> control = std::make_shared<std::atomic<std::uint64_t>>(0);
        pid_t pid = 0;            // of the process that connected it, for the log
        uid_t uid = 0;            // its user, whose budget the lines of its doing are written under
        std::uint64_t serial = 0;  // tells it from a later handle of the same value
        // Its calls under way, and when the last one ended: the transaction it holds ends when it
        // has been idle for the bound (see RunTransactionTimer).
        std::uint32_t calls = 0;
        std::chrono::steady_clock::time_point lastCall{};
    };
    using Lock = std::unique_lock<std::mutex>;
    // A reader's I/O lock: one request of the clients' at a time, given back by whichever thread ends
    // that request (a transmit ends on the thread that completes it in the driver). Taken in the order
    // the requests came: the one that gives it back hands it to the first waiter and wakes that one
    // alone, which wakes holding it. With no thread waiting, the one that gives it back starts the
    // parked transmit whose turn it is (`freed`), so that no thread waits for the reader on a
    // transmit's behalf.
    class IoGate {
    public:
        void lock() {
            std::unique_lock lock(mutex_);
            if (!held_) {
                held_ = true;
                return;
            }
            Waiter me;
            waiters_.push_back(&me);
            me.wake.wait(lock, [&me] { return me.handed; });
        }
        // Takes the gate only when it is free (no thread waits for a free gate).
        bool try_lock() {
            std::lock_guard lock(mutex_);
            if (held_) return false;
            held_ = true;
            return true;
        }
        void unlock() {
            {
                std::lock_guard lock(mutex_);
                if (!waiters_.empty()) {
                    Waiter* next = waiters_.front();
                    waiters_.pop_front();
                    next->handed = true;
                    next->wake.notify_one();  // under the lock: the waiter's record lives until it has seen this
                    return;
                }
                held_ = false;
            }
            if (freed) freed();
        }
        std::function<void()> freed;  // set before the reader is used; never with the manager's lock held

    private:
        struct Waiter {
            std::condition_variable wake;
            bool handed = false;
        };
        std::mutex mutex_;
        std::deque<Waiter*> waiters_;
        bool held_ = false;
    };
    using IoLock = std::unique_lock<IoGate>;

    void Monitor();
    void Arrive(const std::string& path);
    // Opens and names the reader and lists it; false when it cannot be used (or went meanwhile).
    bool Start(const std::shared_ptr<Reader>& reader);
    void Depart(const std::string& path);
    // The reader's card tracking: a request kept in the driver whose completion looks at the reader on
    // the thread that completes it (the driver's, as the card comes or goes); the reader's own thread
    // does what that thread cannot do at once, and ends with the stop.
    void Track(const std::shared_ptr<Reader>& reader);
    // `expected`: the card's presence the request starts from (by default the one known now).
    void IssueTracking(const std::shared_ptr<Reader>& reader, std::optional<bool> expected = std::nullopt);
    void Tracked(const std::shared_ptr<Reader>& reader, bool present, NTSTATUS status);
    // The power-up of a card the tracking saw arrive, under the reader's I/O lock, which the last step
    // gives back; no thread waits for it.
    void PowerUpArrival(const std::shared_ptr<Reader>& reader);
    void ArrivalDone(const std::shared_ptr<Reader>& reader, bool present, std::uint32_t state, const std::string& atr,
                     bool mute);
    void StopReader(const std::shared_ptr<Reader>& reader);
    // What the driver's card tracking told before a look at the reader.
    enum class TrackingSaw { kNothing, kRemoval, kArrival };
    // Reads the card's state from the driver and powers a new card up (under the reader's I/O lock);
    // after a removal the card known so far is gone; after an arrival the power-up comes first.
    void Refresh(const std::shared_ptr<Reader>& reader, TrackingSaw saw = TrackingSaw::kNothing);
    // What a look found: the card known from now on (a change is told to the waiting programs).
    void Settle(const std::shared_ptr<Reader>& reader, bool present, std::uint32_t state, const std::string& atr,
                bool mute);
    // The card is gone: every handle to it is told so, its transaction ends (under the manager's lock).
    void CardLeftLocked(Reader& reader);

    bool ContextOf(const ScardCaller& caller, SCARDCONTEXT context) const;
    std::uint64_t NewHandleValue();
    std::shared_ptr<Reader> FindReader(const std::string& name) const;
    std::vector<std::pair<std::string, std::shared_ptr<Reader>>> ListedReaders() const;
    // The reader database's entries, read again only when the registry was written since the last
    // read (by anyone: the manager's own changes, another program's, an administrator's).
    const std::vector<scard::ReaderEntry>& EntriesLocked() const;
    std::shared_ptr<Reader> EntryReaderLocked(const scard::ReaderEntry& entry) const;
    // Checks the card handle (its card still the one connected, not reset since); with `wait`,
    // waits its turn: until no other handle holds the reader's transaction and every request that
    // began to wait on the reader before it has had its turn (a handle's requests inside its own
    // transaction never wait). With `turn`, the turn stays the caller's (in the reader's line,
    // holding back every later one) until it calls LeaveLineLocked with it (0: nothing to leave); such a
    // request goes on to the reader's I/O lock (which is taken in order) as soon as every request
    // before it in the line has, so that a request queued behind others sleeps once, on the reader.
    // Returns with the lock held.
    LONG UseCard(const ScardCaller& caller, SCARDHANDLE handle, Lock& lock, Card*& card, bool checkCard, bool wait,
                 std::uint64_t* turn = nullptr);
    // A request takes its place at the end of the reader's line (its handle noted with it).
    std::uint64_t JoinLineLocked(Reader& reader, SCARDHANDLE handle);
    void LeaveLineLocked(Reader& reader, std::uint64_t turn);
    // The log line of a request that waits for another handle's transaction, at a bounded rate
    // (each request may cause one).
    void LogWaitLocked(const ScardCaller& caller, const Reader& reader, std::size_t before);
    // A line the request of `user` causes.
    void UserLog(uid_t user, const std::string& line);
    // Whether every request before `place` in the reader's line (all of it when `place` is 0) has
    // gone on to the reader's I/O lock; false for an empty line.
    static bool AllBeforeAtReaderLocked(const Reader& reader, std::uint64_t place);
    // Waits (under the manager's lock, for at most `slice`) for the reader's line to move or for
    // anything else its waiters look at to change: only this reader's requests wake when its line
    // moves, not every request waiting on any reader.
    void WaitInLineLocked(Lock& lock, Reader& reader, std::chrono::milliseconds slice);
    // UseCard with the wait, then the reader's I/O lock, then the check again under both: a request
    // that reaches the card has seen, in the same step, that no other handle holds a transaction; its
    // turn lasts until it has the reader, so that no transaction begins after it and reaches the card
    // first. Returns with `io` and `lock` held on success.
    LONG UseReader(const ScardCaller& caller, SCARDHANDLE handle, IoLock& io, Lock& lock, Card*& card, bool checkCard);
    LONG CheckShare(const Reader& reader, DWORD share, SCARDHANDLE self) const;
    // A transmit that could not have the reader at once waits in the reader's line without a thread
    // (parked): it is started by whoever gives the reader back when its turn has come, and ended
    // with the error a waiting request would get once its handle, card or reader is no more.
    struct ParkedTransmit;
    // Under the manager's lock: fails the parked transmits that can no longer go (into `failed`) and
    // takes out the one whose turn it is when the reader's gate could be taken for it (returned,
    // with the gate held).
    std::optional<ParkedTransmit> TakeParkedLocked(Reader& reader, std::vector<ParkedTransmit>& failed);
    // Ends the failed ones and starts the taken one (no lock held).
    void Pump(Reader& reader);
    // Asks the pump thread to look at the reader's parked transmits (any lock may be held).
    void RequestPump(const std::shared_ptr<Reader>& reader);
    void RunPumps();
    // Sends the transmit to the driver; the reader's gate is held and is given back by its end.
    void StartTransmit(const std::shared_ptr<Reader>& reader, DWORD protocol, const std::string& command,
                       TransmitDone done);
    // Powers and negotiates (under the reader's I/O lock, without the manager's lock).
    LONG PowerUp(Reader& reader, DWORD protocols, DWORD& protocol, std::uint32_t resetKind);
    // What a direct connection's own power or protocol request did to the card, in the manager's view.
    void DirectPowerDone(Reader& reader, DWORD code, const std::string& input, const std::vector<std::uint8_t>& out);
    LONG Dispose(const std::shared_ptr<Reader>& reader, DWORD disposition, DWORD keepProtocol);
    void ReleaseCardLocked(SCARDHANDLE handle);
    void WatchState(ReaderWatch& watch, bool& changed) const;
    // The wait's result if it ends now (its readers' states filled in), nothing while it goes on.
    std::optional<LONG> StatusOutcomeLocked(StatusWait& wait, std::chrono::steady_clock::time_point now) const;
    // Ends the waits whose outcome is decided and answers them on this thread; the timer is set for the
    // earliest time-out left.
    void AnswerStatusWaits();
    void ArmStatusTimerLocked();
    void RunStatusTimer();
    LONG DatabaseCheck(const ScardCaller& caller, SCARDCONTEXT context) const;
    // A call on a card, from its start to its end (the card's serial, 0 for a handle that is not
    // the caller's): while the holder of a transaction has one under way, its transaction is not
    // idle, and its end starts the idle time anew. CardCall does both for a call that ends as its
    // function returns.
    std::uint64_t CallBegins(const ScardCaller& caller, SCARDHANDLE handle);
    std::uint64_t CallBeginsLocked(const ScardCaller& caller, SCARDHANDLE handle);  // mutex_ held
    void CallEnds(SCARDHANDLE handle, std::uint64_t serial);
    class CardCall;
    // The timer of idle transactions: it ends a transaction whose holder made no call on its card for
    // the bound (kTransactionIdleBound), resetting the card; it sleeps until the earliest is due.
    void ArmTransactionTimerLocked(std::chrono::steady_clock::time_point due);
    void RunTransactionTimer();
    void EndIdleTransaction(const std::shared_ptr<Reader>& reader);
    // The manager's state changed (called without its lock): the waits that look at it learn of it.
    void Changed();

    kernel::IoManager& io_;
    LogFn log_;
    UserLogFn userLog_;
    kernel::ProcessIdentity self_;
    scard::ReaderDatabase database_;
    // The database as last read, and the registry's write count then (under `mutex_`).
    mutable std::vector<scard::ReaderEntry> entries_;
    mutable bool entriesRead_ = false;
    mutable std::uint64_t entriesCount_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // The readers whose lines have requests waiting (how many), so that a change of the manager's
    // state reaches them as well. Taken after `mutex_` where both are held; Changed takes it alone.
    std::mutex linesMutex_;
    std::unordered_map<Reader*, std::uint32_t> waitingLines_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Reader>> readers_;
    std::vector<std::shared_ptr<Reader>> starting_;  // being opened
    // Could not be opened: left out, kept until they depart or the manager stops, which join their
    // threads (a thread never ends the last hold on its own reader).
    std::vector<std::shared_ptr<Reader>> failed_;
    std::map<SCARDCONTEXT, Context> contexts_;
    std::map<SCARDHANDLE, Card> cards_;
    std::set<std::uint64_t> processes_;  // the processes that may hold contexts
    std::uint32_t pnpEvents_ = 0;
    std::uint64_t lastTurn_ = 0;  // the numbers of the readers' lines
    std::mt19937_64 random_;
    std::list<StatusWait> statusWaits_;
    // Status waits with a time-out end by this timer (its thread sleeps until the earliest is due); a
    // wait that ends earlier only moves the timer, it wakes no thread.
    platform::UniqueFd statusTimer_;
    platform::UniqueFd statusTimerStop_;
    std::chrono::steady_clock::time_point statusTimerArmed_{};  // epoch: disarmed
    std::thread statusTimerThread_;
    // Under the manager's lock: the time the transaction timer sleeps until (max: no transaction idle).
    std::condition_variable transactionWake_;
    std::chrono::steady_clock::time_point transactionTimerAt_ = std::chrono::steady_clock::time_point::max();
    std::uint64_t lastCardSerial_ = 0;
    std::thread transactionTimer_;

    // Readers whose parked transmits the pump thread is to look at (every one with parked transmits
    // when `pumpAll_`). Taken alone, or after the manager's lock.
    std::mutex pumpMutex_;
    std::condition_variable pumpWake_;
    std::vector<std::shared_ptr<Reader>> pumpReaders_;
    bool pumpAll_ = false;
    bool pumpStop_ = false;
    std::set<std::shared_ptr<Reader>> parkedReaders_;  // under the manager's lock: readers with parked transmits
    std::atomic<std::size_t> parkedReaderCount_{0};
    std::thread pumper_;

    std::mutex monitorMutex_;
    std::condition_variable monitorWake_;
    std::deque<std::pair<std::string, bool>> monitorQueue_;
    bool monitorStop_ = false;
    std::thread monitor_;
};

}  // namespace syshost
