#include "syshost/host_life.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/client/host/host_life.h"

namespace syshost {

HostLife::HostLife() {
    memfd_.Reset(::memfd_create("kavira-host-life", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memfd_ || ::fchmod(memfd_.Get(), 0600) != 0 || ::ftruncate(memfd_.Get(), kHostLifeBytes) != 0 ||
        ::fcntl(memfd_.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return;
    void* base = ::mmap(nullptr, kHostLifeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_.Get(), 0);
    if (base == MAP_FAILED) return;
    mapping_ = base;
    auto* mutex = static_cast<pthread_mutex_t*>(base);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const bool held = pthread_mutex_init(mutex, &attributes) == 0 && pthread_mutex_lock(mutex) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!held) return;
    // Nobody sleeps on the word: every user may map it, and so could take or move a wake meant for
    // another process. Each process learns of the host's end through its own connection; the word
    // only answers a look.
    // Clients get a descriptor opened for reading only: their view can never become writable.
    const std::string path = "/proc/self/fd/" + std::to_string(memfd_.Get());
    readOnly_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

HostLife::~HostLife() {
    if (mapping_ == nullptr) return;
    if (readOnly_) pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mapping_));
    ::munmap(mapping_, kHostLifeBytes);
}

}  // namespace syshost
