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

std::atomic<std::uint64_t> g_forkCount{0};

void NoteFork() { g_forkCount.fetch_add(1, std::memory_order_relaxed); }

struct ThreadConnections {
    struct Entry {
        std::string file;
        std::unique_ptr<StoreConnection> connection;
        std::uint64_t forkCount;
    };
    std::vector<Entry> entries;  // most recently used first

    ~ThreadConnections() {
        for (Entry& entry : entries) Abandon(entry);
    }
    // A connection inherited through fork belongs to the parent: closing it here could undo the
    // parent's locks, so it is let go without a word to SQLite.
    static void Abandon(Entry& entry) {
        if (entry.forkCount != g_forkCount.load(std::memory_order_relaxed)) (void)entry.connection.release();
    }
};

thread_local ThreadConnections t_connections;

}  // namespace

const std::shared_ptr<const std::string>& CurrentStoreFile() {
    thread_local std::string rootVariable;
    thread_local std::shared_ptr<const std::string> file;
    const char* variable = std::getenv("KAVIRA_ROOT");
    if (!file || rootVariable != (variable ? variable : "")) {
        rootVariable = variable ? variable : "";
        file = std::make_shared<const std::string>((RootFolder() / "registry.db").string());
    }
    return file;
}

LONG ThreadConnection(const std::string& file, StoreConnection*& out) {
    static std::once_flag forkHook;
    std::call_once(forkHook, [] { ::pthread_atfork(nullptr, nullptr, NoteFork); });

    auto& entries = t_connections.entries;
    const std::uint64_t forks = g_forkCount.load(std::memory_order_relaxed);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].forkCount != forks) {
            ThreadConnections::Abandon(entries[i]);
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
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    std::unique_ptr<StoreConnection> connection;
    LONG rc = StoreConnection::Open(file, connection);
    if (rc != ERROR_SUCCESS) return rc;
    entries.insert(entries.begin(), ThreadConnections::Entry{file, std::move(connection), forks});
    if (entries.size() > kConnectionsPerThread) entries.pop_back();
    out = entries[0].connection.get();
    return ERROR_SUCCESS;
}

}  // namespace platform::registry
