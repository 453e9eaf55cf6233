#include "platform/registry/change_counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

namespace platform::registry {
namespace {

constexpr std::size_t kMappingSize = 4096;

struct Counters {
    std::uint64_t writes;
    std::uint64_t keyChanges;
};

Counters* View(void* mapping) { return static_cast<Counters*>(mapping); }

}  // namespace

std::shared_ptr<ChangeCounters> ChangeCounters::For(const std::filesystem::path& databaseFile) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::weak_ptr<ChangeCounters>> open;
    std::lock_guard lock(mutex);
    if (auto existing = open[databaseFile].lock()) return existing;

    std::filesystem::path file = databaseFile;
    file += "-seq";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat info {};
    // Open to every user of the root, as the store is (see thread_store.cpp).
    if (::fstat(fd, &info) == 0 && info.st_size == 0 && info.st_uid == ::geteuid() &&
        (info.st_mode & 0777) != 0666)
        (void)::fchmod(fd, 0666);
    // Growing the file is the same for every process that does it; a fresh file reads as zeros.
    if (::fstat(fd, &info) != 0 || (info.st_size < static_cast<off_t>(kMappingSize) &&
                                    ::ftruncate(fd, static_cast<off_t>(kMappingSize)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void* mapping = ::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) return nullptr;
    std::shared_ptr<ChangeCounters> counters(new ChangeCounters(mapping, kMappingSize));
    open[databaseFile] = counters;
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
    if (keysChanged) std::atomic_ref<std::uint64_t>(View(mapping_)->keyChanges).fetch_add(1);
    std::atomic_ref<std::uint64_t>(View(mapping_)->writes).fetch_add(1);
}

}  // namespace platform::registry
