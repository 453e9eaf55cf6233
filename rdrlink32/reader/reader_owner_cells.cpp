/*
 * Keeps the process ids of the reader owners in a named mapping that several processes share.
 * Acquire maps the cells, fills them if no process has done so yet, and hands the same view to
 * later callers in this process while one still holds it. Read and Write then turn a reader id
 * into an offset and access that cell atomically.
 */
#include "rdrlink32/reader/reader_owner_cells.h"

#include <atomic>
#include <mutex>
#include <string>

#include "common/system/acl_list.h"
#include "common/system/mutex_ext.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"

namespace {

constexpr DWORD kEveryoneMask = 0x131FFFFF;
constexpr long kKbOffset = 0, kLptOffset = 4, kUsbOffset = 8, kFlagOffset = 136;
constexpr DWORD kUsbReaders = 32;
constexpr DWORD kInitLockMs = 10000;

// Other processes use the same memory at the same time, so each access must be atomic. The offset
// has to be a multiple of 4 to keep the cell aligned.
std::atomic_ref<std::uint32_t> Cell(BYTE* view, long offset) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(view + offset));
}

}  // namespace

long CReaderOwnerCells::CellOffset(ReaderId id) {
    if (id == eReaderTypeKb) return kKbOffset;
    if (id == eReaderTypeLpt) return kLptOffset;
    // The last USB reader is 31 places after the first, so its cell lies at 8 + 4 * 31 = 132,
    // directly before the flag at 136.
    if (id >= eReaderTypeUsbFirst && id <= eReaderTypeUsbLast)
        return kUsbOffset + 4 * (id - eReaderTypeUsbFirst);
    return -1;
}

std::shared_ptr<CReaderOwnerCells> CReaderOwnerCells::Acquire() {
    static std::mutex mutex;
    // A weak pointer does not keep the view alive: once the last holder lets go, the next call
    // maps the cells again.
    static std::weak_ptr<CReaderOwnerCells> current;
    static std::string currentRoot;
    std::lock_guard guard(mutex);
    const std::string root = platform::RootFolder().string();
    // After a change of root a new view is made, while earlier holders keep the one they have.
    if (auto cells = current.lock(); cells && root == currentRoot) return cells;

    CAclList acl;
    acl.Build(kEveryoneMask, kEveryoneMask, FALSE);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, acl.GetSecurityAttributes(), PAGE_READWRITE, 0,
                                        kSize, kMappingName);
    if (mapping == nullptr) return nullptr;
    auto* view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSize));
    // The view keeps the mapping alive; the handle is not needed.
    CloseHandle(mapping);
    if (view == nullptr) return nullptr;
    // The first process fills every cell with PID_NOT_VALID; the lock keeps a second one from
    // reading the cells half filled.
    CMutexExt lock;
    lock.SetSessionLocal(FALSE);
    bool locked = lock.Create("MTX_RDRLINK32_SHARED_INIT") && lock.Lock(kInitLockMs);
    // A new mapping starts zero-filled, so a zero flag means that the cells do not yet hold
    // PID_NOT_VALID.
    if (Cell(view, kFlagOffset).load() == 0) {
        Cell(view, kKbOffset).store(PID_NOT_VALID);
        Cell(view, kLptOffset).store(PID_NOT_VALID);
        for (DWORD n = 0; n < kUsbReaders; ++n)
            Cell(view, kUsbOffset + 4 * static_cast<long>(n)).store(PID_NOT_VALID);
        // The flag is set last, so whoever reads 1 finds the cells already filled.
        Cell(view, kFlagOffset).store(1);
    }
    if (locked) lock.Unlock(1);
    std::shared_ptr<CReaderOwnerCells> cells(new CReaderOwnerCells(view));
    current = cells;
    currentRoot = root;
    return cells;
}

CReaderOwnerCells::~CReaderOwnerCells() { UnmapViewOfFile(view_); }

DWORD CReaderOwnerCells::Read(ReaderId id) const {
    long offset = CellOffset(id);
    return offset < 0 ? PID_NOT_VALID : Cell(view_, offset).load();
}

void CReaderOwnerCells::Write(ReaderId id, DWORD pid) {
    long offset = CellOffset(id);
    if (offset >= 0) Cell(view_, offset).store(pid);
}
