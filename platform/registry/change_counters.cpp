#include "platform/registry/change_counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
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

void GiveToStoreOwner(int fd, const struct stat& info, const std::filesystem::path& storeFile) {
    struct stat folder {};
    if (::stat(storeFile.parent_path().c_str(), &folder) != 0) return;
    // Root writing a user's root leaves its files to that user.
    // Path-only descriptors (which never take part in record locks) are changed through the
    // descriptor's own name: fchown and fchmod refuse them.
    if (info.st_uid == ::geteuid() && ::geteuid() == 0 && folder.st_uid != 0)
        (void)::fchownat(fd, "", folder.st_uid, static_cast<gid_t>(-1), AT_EMPTY_PATH);
    if ((info.st_uid == ::geteuid() || ::geteuid() == 0) && (info.st_mode & 022) != 0) {
        const mode_t mode = info.st_mode & 07755;
        if (::fchmod(fd, mode) != 0 && errno == EBADF)
            (void)::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
    }
}

namespace {}  // namespace

std::shared_ptr<ChangeCounters> ChangeCounters::For(const std::filesystem::path& databaseFile, bool writer) {
    static std::mutex mutex;
    static std::map<std::pair<std::filesystem::path, bool>, std::weak_ptr<ChangeCounters>> open;
    std::lock_guard lock(mutex);
    auto& slot = open[{databaseFile, writer}];
    if (auto existing = slot.lock()) return existing;

    std::filesystem::path file = databaseFile;
    file += "-seq";
    int fd = writer ? ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)
                    : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Written by the store's writers only, as the store is (see thread_store.cpp).
    if (writer) GiveToStoreOwner(fd, info, databaseFile);
    // Growing the file is the same for every process that does it; a fresh file reads as zeros.
    if (info.st_size < static_cast<off_t>(kMappingSize) &&
        (!writer || ::ftruncate(fd, static_cast<off_t>(kMappingSize)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void* mapping = ::mmap(nullptr, kMappingSize, PROT_READ | (writer ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
    ::close(fd);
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
    if (keysChanged) std::atomic_ref<std::uint64_t>(View(mapping_)->keyChanges).fetch_add(1);
    std::atomic_ref<std::uint64_t>(View(mapping_)->writes).fetch_add(1);
}

}  // namespace platform::registry
