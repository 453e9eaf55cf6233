// This process's connection to the system host of its root: made on first use (starting the host if
// none runs), one per process, renewed when KAVIRA_ROOT names another root or the process forked.
// Carries requests, keeps the shared object tables mapped and the process index the host gave.
// Components of the platform send their own requests through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"
#include "platform/base/handle.h"
#include "platform/client/host/object_slot.h"
#include "platform/client/host/slot_ops.h"
#include "platform/client/host/syshost_protocol.h"
#include "platform/client/host/unix_message.h"

namespace platform::client {

// The answer to one request: its error and "last error", then its own fields and descriptors.
class HostReply {
public:
    DWORD error = 0;
    DWORD lastError = 0;
    syshost::ReceivedMessage message;
    syshost::MessageReader& Fields() { return reader_; }
    // Takes the next descriptor that came with the answer (invalid when none is left).
    UniqueFd TakeFd();
    void Parse();

private:
    syshost::MessageReader reader_{nullptr, 0};
    std::size_t nextFd_ = 0;
};

// Sends a request on the process's connection and waits for the answer. False (with the thread's
// last error set) when the host cannot be reached; otherwise true, with reply.error telling the
// host's verdict.
bool CallHost(const syshost::MessageWriter& request, HostReply& reply, const std::vector<int>& fds = {});
// The same on a connection of its own, for a request that may block for long (waiting for a pipe).
bool CallHostBlocking(const syshost::MessageWriter& request, HostReply& reply);
// CallHost (or, when blocking, CallHostBlocking) with the host's refusal made the thread's last error
// too: true only when the host was reached and granted the request.
bool CallHostGranted(const syshost::MessageWriter& request, HostReply& reply, bool blocking = false);

// The slot of an object whose table this process has mapped (nullptr when it has not).
extern std::atomic<syshost::ObjectSlot*> g_tables[syshost::kMaxTables];
inline syshost::ObjectSlot* SlotAt(std::uint32_t table, std::uint32_t slot) {
    syshost::ObjectSlot* base = g_tables[table & (syshost::kMaxTables - 1)].load(std::memory_order_acquire);
    return base == nullptr ? nullptr : base + slot;
}
// The table flags (syshost::kTableReadOnly, kTableUncounted) of a mapped table.
extern std::atomic<std::uint32_t> g_tableFlags[syshost::kMaxTables];
inline std::uint32_t TableFlags(std::uint32_t table) {
    return g_tableFlags[table & (syshost::kMaxTables - 1)].load(std::memory_order_relaxed);
}
// Reads the slot fields of a reply (table, slot, object id, and the table's descriptor the first
// time) and maps the table when needed. False when the table cannot be mapped.
bool AcceptSlot(HostReply& reply, std::uint32_t& table, std::uint32_t& slot, std::uint64_t& objectId);

// A state change of an event or mutex in a table this process may only read, made by the host (which
// checks the caller's rights): for Take what was taken; Take::Failed with the thread's last error set
// when the host refused or could not be reached.
syshost::Take ChangeSlotThroughHost(HANDLE handle, syshost::SlotOp op, std::uint32_t owner = 0);

// The index the host gave this process for mutex ownership (0 before the first connection).
extern std::atomic<std::uint32_t> g_processIndex;
inline std::uint32_t ProcessIndex() { return g_processIndex.load(std::memory_order_relaxed); }

// Host death: a call that blocks (a wait, a pipe's connect, read or write) learns that the host it got
// its handles from has gone, and fails with ERROR_INVALID_HANDLE then. A wait that cannot watch the
// host's connection itself looks this often.
inline constexpr std::int64_t kHostCheckNs = 200'000'000;
// Which connection the process has now: taken before a blocking call, given to HostLost.
std::uint64_t HostGeneration();
// True when the host of `generation` has gone (its connection hung up, or the process has let go of
// it since). The connection is then dropped with every host-bound handle, so that later calls on
// them fail with ERROR_INVALID_HANDLE.
bool HostLost(std::uint64_t generation);
// How WaitFdOrHostLost ended.
enum class FdWait {
    Ready,      // the events came (or a hang-up)
    Deadline,   // the deadline passed
    HostLost,   // the host of the generation is gone
    Cancelled,  // the cancel descriptor turned readable
};
// Polls `fd` for `events` until they come, the deadline passes, the host of `generation` is found
// gone or `cancelFd` (when not -1) turns readable. kNoDeadline waits without a bound of its own.
// The thread sleeps meanwhile: the host's end shows through a duplicate of the connection's socket,
// polled alongside, which the process's own letting go of the connection shuts down as well.
FdWait WaitFdOrHostLost(int fd, short events, std::uint64_t generation, std::int64_t deadlineNs, int cancelFd = -1);

// A word of this process's own memory, which no other process can reach, that changes (its sleepers
// woken) whenever the process loses a connection to its host: at the host's end, which a thread of
// the process learns by polling a duplicate of the connection's socket (made with the first call for
// `generation`), or when the process lets go of it. Waits on shared objects sleep on it beside their
// objects' words; the word's value is to be read before HostGeneration() is compared, so that an end
// in between is never missed. nullptr when the connection of `generation` has gone or no watch can be
// had for it (no descriptor or thread left): the wait looks at the host every kHostCheckNs then.
std::atomic<std::uint32_t>* HostEndWord(std::uint64_t generation);

// Closes the connection and drops every host-bound handle. The next call connects again.
void DisconnectHost();

}  // namespace platform::client
