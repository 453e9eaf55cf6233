// Two counters that every process of a root shares through a small mapped file beside the store
// (registry.db-seq): one moves after every committed write, one after every deletion of keys or
// change of a key's write protection. A process may keep what it read (key ids, a value just read)
// for as long as the matching counter has not moved; that is what makes opening a known key free.
// Not a lock: the store's own transactions keep the data consistent.
#pragma once

#include <cstdint>

#include <filesystem>
#include <memory>

namespace platform::registry {

class ChangeCounters {
public:
    // The counters of the store at `databaseFile`, shared in the process; nothing when the file
    // cannot be mapped (every read then goes to the store).
    // `writer`: this process writes the store (and makes the counters' file, which only writers
    // may change); other processes map it read-only.
    static std::shared_ptr<ChangeCounters> For(const std::filesystem::path& databaseFile, bool writer);

    ~ChangeCounters();
    ChangeCounters(const ChangeCounters&) = delete;
    ChangeCounters& operator=(const ChangeCounters&) = delete;

    std::uint64_t Writes() const;
    std::uint64_t KeyChanges() const;
    // Called after the transaction committed, never before: a reader that still sees the old
    // count overlaps the writer's call.
    void NoteWrite(bool keysChanged);

private:
    ChangeCounters(void* mapping, std::size_t size);
    void* mapping_;
    std::size_t size_;
};

}  // namespace platform::registry
