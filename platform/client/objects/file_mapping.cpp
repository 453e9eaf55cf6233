/*
 * Implements shared memory over memory files that the host hands out. Creating and opening reserve
 * a handle value, send it in the request and share Finish, which checks the reply and binds a
 * MappingHandle. Mapping a view checks the handle's rights and range, announces the view to the
 * host and then maps the file. The address table shared by all threads lets an unmap find the
 * length and object id from the base address alone.
 */
#include "platform/client/objects/file_mapping.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <sys/mman.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/base/error.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/handle_table.h"
#include "platform/client/objects/host_object.h"
#include "platform/client/objects/object_access.h"

namespace platform::client {
namespace {

// A multiple of the usual page sizes (4, 16 and 64 KiB), so an offset that passes the check is one
// mmap accepts.
constexpr std::uint64_t kAllocationGranularity = 65536;

// Kept apart from the handle, because a view may outlive it: munmap needs the length, and the host
// needs the object id.
struct View {
    std::size_t length;
    std::uint64_t objectId;
};

struct Views {
    std::mutex mutex;
    std::map<std::uintptr_t, View> byAddress;
};
// Allocated once and never destroyed, so views can still be unmapped while static destructors run.
Views& TheViews() {
    static Views* views = new Views();
    return *views;
}

// Takes over the reserved value: each way out either binds it or gives it back, so callers must
// not unreserve it after a failure.
HANDLE Finish(syshost::MessageWriter& request, std::uint32_t value, DWORD access) {
    HostReply reply;
    if (!CallHostGranted(request, reply)) {
        HandleTable::Instance().Unreserve(value);
        return nullptr;
    }
    // The fields are read in the order the reply holds them; a reply that is too short shows up in
    // the Ok() check below, before any of them is used.
    auto& in = reply.Fields();
    std::uint64_t id = in.GetU64();
    std::uint64_t size = in.GetU64();
    DWORD protect = in.GetU32();
    UniqueFd fd = reply.TakeFd();
    // A view must never lose its pages: the memory file is as long as the mapping says, and its size
    // is sealed (else a short file, or one cut later, would fault the process on its first look).
    struct stat info {};
    // A descriptor that does not support seals gives -1 here and is refused below like an unsealed
    // one.
    const int seals = fd ? ::fcntl(fd.Get(), F_GET_SEALS) : -1;
    if (!in.Ok() || !fd || ::fstat(fd.Get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < size ||
        seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        HandleTable::Instance().Unreserve(value);
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    HandleTable::Instance().Bind(value,
                                 std::make_shared<MappingHandle>(id, std::move(fd), size, protect, access));
    // Set on success too: creating a name that exists returns a handle and reports that through
    // the last error.
    SetLastError(reply.lastError);
    return ULongToHandle(value);
}

}  // namespace
}  // namespace platform::client

using namespace platform::client;

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Reserved before the request, because the request carries the handle value.
    std::uint32_t value = HandleTable::Instance().Reserve();
    if (value == 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    // The halves join into 64 bits: high 1 and low 0x1000 give 0x100001000.
    std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    syshost::MessageWriter request(syshost::Request::CreateMapping);
    request.PutU32(value).PutU32(protect).PutU64(size).PutU32(
        static_cast<std::uint32_t>(ScopeOf(attributes)));
    request.PutU32(EveryoneRights(attributes));
    request.PutString(name ? name : "");
    // Only the low byte holds the page protection; PAGE_READONLY | SEC_COMMIT is 0x08000002 and
    // still counts as read-only.
    DWORD access = (protect & 0xFF) == PAGE_READONLY ? FILE_MAP_READ : FILE_MAP_ALL_ACCESS;
    return Finish(request, value, access);
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name) {
    (void)inheritHandle;
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::uint32_t value = HandleTable::Instance().Reserve();
    if (value == 0) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    syshost::MessageWriter request(syshost::Request::OpenMapping);
    request.PutU32(value).PutU32(desiredAccess).PutString(name);
    // The requested access stays with the handle, and MapViewOfFile checks it when a writable view
    // is wanted.
    return Finish(request, value, desiredAccess);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytesToMap) {
    // The shared pointer keeps the memory file open until mmap is done, even if another thread
    // closes the handle meanwhile.
    auto object = HandleTable::Instance().Get(mapping);
    if (!object || object->Type() != HandleType::Mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto& m = static_cast<MappingHandle&>(*object);
    bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    // A copy view is private: its pages are writable, but the writes reach neither the file nor
    // other views, so no write right is asked for.
    bool copy = (desiredAccess & FILE_MAP_COPY) != 0 && !write;
    if (write &&
        ((m.access & (FILE_MAP_WRITE | GENERIC_WRITE | GENERIC_ALL)) == 0 || m.protect == PAGE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    // Also keeps `m.size - offset` below from wrapping, and refuses every offset when the size is
    // 0.
    if (offset % kAllocationGranularity != 0 || offset >= m.size) {
        SetLastError(ERROR_MAPPED_ALIGNMENT_OR_INVALID);
        return nullptr;
    }
    std::uint64_t length = bytesToMap == 0 ? m.size - offset : bytesToMap;
    // Compared by subtraction, since offset + length could overflow. With size 0x20000 and offset
    // 0x10000, at most 0x10000 bytes can be mapped.
    if (length > m.size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    syshost::MessageWriter request(syshost::Request::MapView);
    request.PutU32(HandleTable::ValueOf(mapping));
    HostReply reply;
    if (!CallHostGranted(request, reply)) return nullptr;
    int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
    void* base = ::mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, m.fd.Get(),
                        static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        // The host was told of the view before mmap, so a failed mmap has to take that back.
        syshost::MessageWriter undo(syshost::Request::UnmapView);
        undo.PutU64(m.Id());
        CallHost(undo, reply);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Views& views = TheViews();
    std::lock_guard lock(views.mutex);
    views.byAddress[reinterpret_cast<std::uintptr_t>(base)] = {length, m.Id()};
    return base;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    View view{};
    {
        Views& views = TheViews();
        std::lock_guard lock(views.mutex);
        auto it = views.byAddress.find(reinterpret_cast<std::uintptr_t>(baseAddress));
        if (it == views.byAddress.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = it->second;
        // Erased before munmap: once the range is free, another thread's mmap may get the same
        // address, and a later erase would drop that new view's entry.
        views.byAddress.erase(it);
    }
    ::munmap(const_cast<void*>(baseAddress), view.length);
    syshost::MessageWriter request(syshost::Request::UnmapView);
    request.PutU64(view.objectId);
    HostReply reply;
    CallHost(request, reply);  // a host that has gone holds no reference any more
    return TRUE;
}
