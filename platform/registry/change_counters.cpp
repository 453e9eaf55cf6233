/*
 * Maps the first page of a file beside the store and treats its start as two 64-bit counters, read
 * and advanced with atomic operations so that processes need no lock between them. For opens,
 * sizes and maps the file, then shares the result within the process; a failure at any step gives
 * nullptr. The destructor unmaps the page.
 */
#include "platform/registry/change_counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/root_files.h"

namespace platform::registry {
namespace {

constexpr std::size_t kMappingSize = 4096;

// This layout is shared by every process that maps the file, so reordering or resizing a field
// would make old and new programs misread each other.
struct Counters {
    std::uint64_t writes;
    std::uint64_t keyChanges;
};

Counters* View(void* mapping) { return static_cast<Counters*>(mapping); }

}  // namespace

std::shared_ptr<ChangeCounters> ChangeCounters::For(const std::filesystem::path& databaseFile, bool writer) {
    static std::mutex mutex;
    // Weak, so the table doesn't keep a mapping alive: once its last holder lets go, the next call
    // maps again. A failed attempt leaves the slot empty, and a later call retries.
    static std::map<std::pair<std::filesystem::path, bool>, std::weak_ptr<ChangeCounters>> open;
    std::lock_guard lock(mutex);
    auto& slot = open[{databaseFile, writer}];
    if (auto existing = slot.lock()) return existing;

    // A file of the store's, checked as the store's others are (store_connection.h).
    TrustedOpen how;
    how.flags = writer ? O_RDWR : O_RDONLY;
    how.createMode = writer ? 0644 : 0;
    how.closeToOthers = writer;
    std::string why;
    UniqueFd file = OpenTrustedFile(databaseFile.parent_path(), (databaseFile.filename().string() + "-seq").c_str(),
                                    how, why);
    if (!file) return nullptr;
    const int fd = file.Get();
    struct stat info {};
    // A reader can't grow a short file and gets nullptr; touching a mapped page wholly past the
    // file's end would raise SIGBUS.
    if (::fstat(fd, &info) != 0) return nullptr;
    // Growing the file is the same for every process that does it; a fresh file reads as zeros.
    if (info.st_size < static_cast<off_t>(kMappingSize) &&
        (!writer || ::ftruncate(fd, static_cast<off_t>(kMappingSize)) != 0))
        return nullptr;
    // The mapping stays valid after the descriptor is closed on return.
    void* mapping = ::mmap(nullptr, kMappingSize, PROT_READ | (writer ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) return nullptr;
    std::shared_ptr<ChangeCounters> counters(new ChangeCounters(mapping, kMappingSize));
    slot = counters;
    return counters;
}

ChangeCounters::ChangeCounters(void* mapping, std::size_t size) : mapping_(mapping), size_(size) {}

ChangeCounters::~ChangeCounters() { ::munmap(mapping_, size_); }

std::uint64_t ChangeCounters::Writes() const {
    return std::atomic_ref<std::uint64_t>(View(mapping_)->writes).load(std::memory_order_acquire);
}

std::uint64_t ChangeCounters::KeyChanges() const {
    return std::atomic_ref<std::uint64_t>(View(mapping_)->keyChanges).load(std::memory_order_acquire);
}

void ChangeCounters::NoteWrite(bool keysChanged) {
    // Key changes move first: a reader that loads the new write count then also sees the new key
    // count.
    if (keysChanged) std::atomic_ref<std::uint64_t>(View(mapping_)->keyChanges).fetch_add(1);
    std::atomic_ref<std::uint64_t>(View(mapping_)->writes).fetch_add(1);
}

}  // namespace platform::registry
