// Mapping an object table: the table, and right after it the slots' wakes (SlotWakes), so that a
// slot's wakes lie at a fixed distance from it. Who may only read the table gets no wakes file:
// private zeroed memory stands in its place, which nothing wakes and nobody else reaches.
#pragma once

#include <sys/mman.h>

#include "platform/client/host/object_slot.h"

namespace syshost {

// The table's base, or nullptr; undone with munmap(base, 2 * kTableBytes). `wakesFd` < 0: no wakes.
inline void* MapTable(int tableFd, int wakesFd, bool readOnly) {
    void* base = ::mmap(nullptr, 2 * kTableBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    char* at = static_cast<char*>(base);
    const bool table = ::mmap(at, kTableBytes, readOnly ? PROT_READ : PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_FIXED, tableFd, 0) != MAP_FAILED;
    const bool wakes = wakesFd < 0 || ::mmap(at + kTableBytes, kTableBytes, PROT_READ | PROT_WRITE,
                                             MAP_SHARED | MAP_FIXED, wakesFd, 0) != MAP_FAILED;
    if (!table || !wakes) {
        ::munmap(base, 2 * kTableBytes);
        return nullptr;
    }
    return base;
}

}  // namespace syshost
