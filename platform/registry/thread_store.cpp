#include "platform/registry/thread_store.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/root.h"

namespace platform::registry {
namespace {

constexpr size_t kConnectionsPerThread = 2;
// Connections kept on the shelf: as many as a process's pools use at once in steady work.
constexpr size_t kShelvedConnections = 4;

std::atomic<std::uint64_t> g_forkCount{0};

struct Entry {
    std::string file;
    std::unique_ptr<StoreConnection> connection;
    std::uint64_t forkCount;
};

// A connection inherited through fork belongs to the parent: closing it here could undo the
// parent's locks, so it is let go without a word to SQLite.
void Abandon(Entry& entry) {
    if (entry.forkCount != g_forkCount.load(std::memory_order_relaxed)) (void)entry.connection.release();
}

// Set when the thread's record goes. At exit that happens before the program's statics and exit
// handlers run, which may still use the registry (a library saving its settings): such a late call
// works on a connection of its own (a thread-local bool has no destructor, so the flag outlives
// the record).
thread_local bool t_recordGone = false;
// Whether the thread's record may hold a connection: a pool's worker that did no registry work
// gives nothing back at the cost of this one look.
thread_local bool t_holding = false;

struct ThreadRecord {
    std::string rootVariable;
    std::shared_ptr<const std::string> file;
    std::vector<Entry> entries;  // most recently used first

    ~ThreadRecord() {
        t_recordGone = true;
        for (Entry& entry : entries) Abandon(entry);
    }
};

// The thread's record; nullptr once it went.
ThreadRecord* Record() {
    if (t_recordGone) return nullptr;
    thread_local ThreadRecord record;
    return &record;
}

// The connections that threads gave back, most recently given first. Never destroyed, so that a
// thread that gives its connections back late at exit finds it; its connections are closed at exit
// (ShelfCloser) and later ones stay with their threads.
struct Shelf {
    std::mutex mutex;
    std::vector<Entry> entries;
    bool closed = false;
};

Shelf& TheShelf() {
    static Shelf* shelf = new Shelf();
    return *shelf;
}

struct ShelfCloser {
    ~ShelfCloser() {
        std::vector<Entry> closing;
        {
            std::lock_guard lock(TheShelf().mutex);
            TheShelf().closed = true;
            closing.swap(TheShelf().entries);
        }
        for (Entry& entry : closing) Abandon(entry);
    }
};

// A fork while another thread holds the shelf would leave its lock held for good in the child: the
// fork waits until the shelf is free, and the child counts the fork (the connections it inherited
// are the parent's).
void BeforeFork() { TheShelf().mutex.lock(); }
void AfterForkInParent() { TheShelf().mutex.unlock(); }
void AfterForkInChild() {
    g_forkCount.fetch_add(1, std::memory_order_relaxed);
    TheShelf().mutex.unlock();
}

// A connection to `file` from the shelf, or none. Connections inherited through fork are let go.
std::unique_ptr<StoreConnection> TakeShelved(const std::string& file, std::uint64_t forks) {
    std::unique_ptr<StoreConnection> taken;
    std::vector<Entry> inherited;
    {
        Shelf& shelf = TheShelf();
        std::lock_guard lock(shelf.mutex);
        for (auto it = shelf.entries.begin(); it != shelf.entries.end();) {
            if (it->forkCount != forks) {
                inherited.push_back(std::move(*it));
                it = shelf.entries.erase(it);
            } else if (!taken && it->file == file) {
                taken = std::move(it->connection);
                it = shelf.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Entry& entry : inherited) Abandon(entry);
    return taken;
}

// The store's folder is the root: it is made by the set-up, never here. A root that was removed stays
// removed, whatever its programs that still run ask of the registry.
LONG OpenConnection(const std::string& file, std::unique_ptr<StoreConnection>& connection) {
    return StoreConnection::Open(file, connection);
}

}  // namespace

std::shared_ptr<const std::string> CurrentStoreFile() {
    ThreadRecord* record = Record();
    if (record == nullptr)
        return std::make_shared<const std::string>((RootFolder() / "registry.db").string());
    const char* variable = std::getenv("KAVIRA_ROOT");
    if (!record->file || record->rootVariable != (variable ? variable : "")) {
        record->rootVariable = variable ? variable : "";
        record->file = std::make_shared<const std::string>((RootFolder() / "registry.db").string());
    }
    return record->file;
}

LONG ThreadConnection(const std::string& file, StoreConnection*& out,
                      std::unique_ptr<StoreConnection>& late) {
    static std::once_flag forkHook;
    std::call_once(forkHook, [] {
        static ShelfCloser closer;
        ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    });

    ThreadRecord* record = Record();
    if (record == nullptr) {
        LONG rc = OpenConnection(file, late);
        out = late.get();
        return rc;
    }
    auto& entries = record->entries;
    const std::uint64_t forks = g_forkCount.load(std::memory_order_relaxed);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].forkCount != forks) {
            Abandon(entries[i]);
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
            continue;
        }
        if (entries[i].file == file) {
            if (i != 0) std::swap(entries[0], entries[i]);
            out = entries[0].connection.get();
            return ERROR_SUCCESS;
        }
    }
    std::unique_ptr<StoreConnection> connection = TakeShelved(file, forks);
    if (!connection) {
        LONG rc = OpenConnection(file, connection);
        if (rc != ERROR_SUCCESS) return rc;
    }
    entries.insert(entries.begin(), Entry{file, std::move(connection), forks});
    t_holding = true;
    if (entries.size() > kConnectionsPerThread) entries.pop_back();
    out = entries[0].connection.get();
    return ERROR_SUCCESS;
}

void ShelveThreadConnections() {
    if (!t_holding || t_recordGone) return;
    t_holding = false;
    ThreadRecord* record = Record();
    if (record->entries.empty()) return;
    std::vector<Entry> closing;
    {
        Shelf& shelf = TheShelf();
        std::lock_guard lock(shelf.mutex);
        if (shelf.closed) return;
        // The thread's own order (most recently used first) stays in front of what was there.
        shelf.entries.insert(shelf.entries.begin(), std::make_move_iterator(record->entries.begin()),
                             std::make_move_iterator(record->entries.end()));
        while (shelf.entries.size() > kShelvedConnections) {
            closing.push_back(std::move(shelf.entries.back()));
            shelf.entries.pop_back();
        }
    }
    record->entries.clear();
    for (Entry& entry : closing) Abandon(entry);
}

}  // namespace platform::registry
