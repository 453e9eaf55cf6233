/*
 * Serves driver pool requests from malloc and keeps a table, keyed by address, of the size and tag
 * of each live block. Allocating adds an entry, freeing removes it, and CountPool sums up what
 * remains. The table and the two failure counters share one process-wide Pool and its mutex, while
 * malloc and free themselves run outside the lock.
 */
#include "platform/kernel/pool.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/kernel_internal.h"

namespace kernel {
namespace {

struct Block {
    std::size_t bytes;
    ULONG tag;
};

struct Pool {
    std::mutex mutex;
    std::unordered_map<void*, Block> blocks;
    std::uint32_t failAllocation = 0;
    std::uint32_t failMapping = 0;
};

Pool& ThePool() {
    static Pool* pool = new Pool();  // drivers may free during exit
    return *pool;
}

// Set to 3, the counter answers false, false, then true, and rests at 0, which means off. The
// caller must hold the pool mutex.
bool CountDown(std::uint32_t& counter) {
    if (counter == 0) return false;
    return --counter == 0;
}

// Reads the lowest byte first, so 0x6B4E7452 becomes "RtNk"; bytes outside printable ASCII show as
// '?'.
std::string TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

}  // namespace

PoolCounts CountPool() {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    PoolCounts counts;
    // The ordered map lists the tags in the same order on every run, unlike the table hashed by
    // address.
    std::map<std::string, int> byTag;
    for (const auto& [address, block] : pool.blocks) {
        ++counts.blocks;
        counts.bytes += block.bytes;
        ++byTag[TagText(block.tag)];
    }
    for (const auto& [tag, count] : byTag) {
        if (!counts.tags.empty()) counts.tags += ", ";
        counts.tags += tag + " x" + std::to_string(count);
    }
    return counts;
}

void FailNthAllocation(std::uint32_t n) {
    std::lock_guard lock(ThePool().mutex);
    ThePool().failAllocation = n;
}

void FailNthMapping(std::uint32_t n) {
    std::lock_guard lock(ThePool().mutex);
    ThePool().failMapping = n;
}

bool MappingFails() {
    std::lock_guard lock(ThePool().mutex);
    return CountDown(ThePool().failMapping);
}

}  // namespace kernel

using kernel::ThePool;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    (void)type;
    auto& pool = ThePool();
    {
        std::lock_guard lock(pool.mutex);
        if (kernel::CountDown(pool.failAllocation)) return nullptr;
    }
    // Pool is not zeroed on Windows either; a fixed pattern makes reliance on zeros show.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) return nullptr;
    // A zero-byte request got one byte from malloc, so it too has an address to be listed and
    // freed by; nothing is filled then and 0 bytes are recorded.
    std::memset(block, 0xCD, bytes);
    std::lock_guard lock(pool.mutex);
    pool.blocks[block] = {bytes, tag};
    return block;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) { return ExAllocatePoolWithTag(type, bytes, 0x656E6F4E); }

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    (void)tag;
    if (block == nullptr) return;
    auto& pool = ThePool();
    {
        std::lock_guard lock(pool.mutex);
        // The entry goes before the memory does: after free, another thread could be given the
        // same address, and erasing late would drop its new entry. An address not in the table is
        // reported and never reaches free.
        if (pool.blocks.erase(block) == 0) {
            kernel::NoteDriverFault("pool block freed that was not allocated (or freed twice)");
            return;
        }
    }
    std::free(block);
}

void ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }
