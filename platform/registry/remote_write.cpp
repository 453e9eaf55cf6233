/*
 * Carries a registry write from a process that cannot write the store to the host that can, and
 * performs it there. The caller starts a message with RemoteRequest, appends the operation's
 * fields (value data through PutValueData) and passes it to SendRemote, which waits for the
 * verdict. On the host, ExecuteRemote reads the same fields, checks the caller's rights and calls
 * the store; PutResult encodes what SendRemote decodes. Fields carry no names, so writer and
 * reader must keep the same order and change together.
 */
#include "platform/registry/remote_write.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/unix_message.h"
#include "platform/registry/store_connection.h"

namespace platform::registry {
namespace {

constexpr char kMachine[] = "HKEY_LOCAL_MACHINE";

// The separator check keeps HKEY_USERS\10001 from counting as below HKEY_USERS\1000. The
// comparison is exact, so a path in another letter case is outside.
bool IsAtOrBelow(const std::string& path, const std::string& top) {
    return path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '\\');
}

// Whether the caller may change the key at `path` (and what lies below it).
bool MayWrite(const std::string& path, std::uint32_t uid, bool privileged) {
    // Privilege decides for the machine's keys alone: even a privileged caller may write only the
    // HKEY_USERS subtree of its own uid.
    if (IsAtOrBelow(path, kMachine)) return privileged;
    return IsAtOrBelow(path, "HKEY_USERS\\" + std::to_string(uid));
}

}  // namespace

// The key's fields are written even when hasKey is false, so the layout stays fixed for
// SendRemote.
void PutResult(syshost::MessageWriter& out, const RemoteResult& result) {
    out.PutU32(result.hasKey ? 1 : 0)
        .PutU64(static_cast<std::uint64_t>(result.key.id))
        .PutString(result.key.path)
        .PutU32(result.key.readOnly ? 1 : 0)
        .PutU32(result.created ? 1 : 0);
}

// The id goes along with the path so that the host can tell the caller's key from a later one made
// at the same path.
syshost::MessageWriter RemoteRequest(RemoteOp op, const std::string& path, std::int64_t id) {
    syshost::MessageWriter request(syshost::Request::RegistryWrite);
    request.PutU32(static_cast<std::uint32_t>(op)).PutString(path).PutU64(static_cast<std::uint64_t>(id));
    return request;
}

// Null data counts as empty whatever `size` says. Exactly 32768 bytes still go inline; one more
// puts them in `file`, which the caller must keep open until SendRemote has passed it on. After an
// error the request lacks its data and must not be sent.
LONG PutValueData(syshost::MessageWriter& request, const BYTE* data, DWORD size, platform::UniqueFd& file) {
    std::string_view bytes(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
    if (bytes.size() <= kInlineValueBytes) {
        request.PutU32(0).PutString(bytes);
        return ERROR_SUCCESS;
    }
    file.Reset(::memfd_create("kavira-value", MFD_CLOEXEC));
    if (!file) return ERROR_NOT_ENOUGH_MEMORY;
    // One write may take only part of the bytes, so it goes on from where the last one stopped.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(file.Get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) return ERROR_NOT_ENOUGH_MEMORY;
        done += static_cast<std::size_t>(n);
    }
    request.PutU32(1).PutU64(bytes.size());
    return ERROR_SUCCESS;
}

namespace {

// The value's data of a SetValue request: inline, or read from the memory file that came with it
// (a regular file at least as long as the size named; it is read, never mapped).
bool TakeValueData(syshost::MessageReader& in, std::vector<platform::UniqueFd>& fds, std::string& data) {
    if (in.GetU32() == 0) {
        data = in.GetString();
        return in.Ok();
    }
    const std::uint64_t size = in.GetU64();
    struct stat info {};
    // The size is checked against the file before memory is taken for it. The DWORD limit matters
    // because ExecuteRemote narrows the length to a DWORD for SetValue.
    if (!in.Ok() || fds.empty() || ::fstat(fds.front().Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) < size || size > std::numeric_limits<DWORD>::max())
        return false;
    try {
        data.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t done = 0; done < data.size();) {
        // Reads at explicit offsets, since the sender's writes left the shared file position at
        // the end. If the file has shrunk since fstat, pread returns 0 and the request is refused,
        // where a mapping would raise SIGBUS.
        ssize_t n = ::pread(fds.front().Get(), data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LONG SendRemote(const std::filesystem::path& storeFile, const syshost::MessageWriter& request,
                RemoteResult& result, const std::vector<int>& fds) {
    if (request.Bytes().size() > syshost::kMaxMessageBytes) return ERROR_INVALID_PARAMETER;
    platform::UniqueFd fd = syshost::ConnectOrStart(storeFile.parent_path());
    // errno must still be the one ConnectOrStart left; put no other call in between.
    if (!fd) return errno == EHOSTDOWN ? ERROR_SERVICE_NOT_ACTIVE : ERROR_ACCESS_DENIED;
    // A host that stops answering must not hold the caller for ever.
    timeval limit{30, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    syshost::ReceivedMessage answer;
    syshost::MessageWriter hello(syshost::Request::Hello);
    hello.PutU32(syshost::kProtocolVersion)
        .PutU32(0)
        .PutU32(static_cast<std::uint32_t>(syshost::Role::Helper));
    // The answer to the hello has to be taken off the socket first, or it would be read as the
    // verdict on the write. If only the last receive fails or times out, the write may have been
    // made all the same.
    if (!syshost::SendMessage(fd.Get(), hello.Bytes()) ||
        syshost::ReceiveMessage(fd.Get(), answer) != syshost::ReceiveResult::Ok ||
        !syshost::SendMessage(fd.Get(), request.Bytes(), fds) ||
        syshost::ReceiveMessage(fd.Get(), answer) != syshost::ReceiveResult::Ok)
        return ERROR_REGISTRY_IO_FAILED;
    syshost::MessageReader fields(answer.bytes.data(), answer.bytes.size());
    auto error = static_cast<LONG>(fields.GetU32());
    fields.GetU32();
    // An error leaves `result` untouched; the key's fields are read only after success.
    if (error != ERROR_SUCCESS) return fields.Ok() ? error : ERROR_REGISTRY_IO_FAILED;
    result.hasKey = fields.GetU32() != 0;
    result.key.id = static_cast<std::int64_t>(fields.GetU64());
    result.key.path = fields.GetString();
    result.key.readOnly = fields.GetU32() != 0;
    result.created = fields.GetU32() != 0;
    return fields.Ok() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// `store` must be a connection that writes directly, as a remote one would send the write out
// again. The order is fixed: common fields, rights, the key's identity, then the operation's own
// fields.
LONG ExecuteRemote(StoreConnection& store, std::uint32_t uid, bool privileged, syshost::MessageReader& in,
                   std::vector<platform::UniqueFd>& fds, RemoteResult& result) {
    auto op = static_cast<RemoteOp>(in.GetU32());
    std::string path = in.GetString();
    auto id = static_cast<std::int64_t>(in.GetU64());
    if (!in.Ok()) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    // Handled before the checks below, which would refuse an ordinary user for the machine's hive
    // and need a key that already exists.
    if (op == RemoteOp::Hive || op == RemoteOp::ClassesRoot) {
        // Making a hive's root (or the classes key) changes nothing anyone reads: every user may.
        if (op == RemoteOp::Hive && path != kMachine && path != "HKEY_USERS\\" + std::to_string(uid))
            return ERROR_ACCESS_DENIED;
        LONG rc = op == RemoteOp::Hive ? store.Hive(path, result.key) : store.ClassesRoot(result.key);
        result.hasKey = rc == ERROR_SUCCESS;
        return rc;
    }
    if (!MayWrite(path, uid, privileged)) return ERROR_ACCESS_DENIED;
    LONG rc = store.FindKey(path, key);
    // If the caller's key had id 7 and was deleted and made again as id 12, the path is found but
    // the ids differ, so the write does not land in the new key.
    if (rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_SUCCESS && key.id != id)) return ERROR_KEY_DELETED;
    if (rc != ERROR_SUCCESS) return rc;
    switch (op) {
        case RemoteOp::CreateKey: {
            bool mayCreate = in.GetU32() != 0;
            std::uint32_t count = in.GetU32();
            std::vector<std::string> names;
            // At most 512 names are read: a count of 600 leaves the list short and is refused
            // below.
            for (std::uint32_t i = 0; i < count && in.Ok() && i < 512; ++i) names.push_back(in.GetString());
            if (!in.Ok() || names.size() != count) return ERROR_INVALID_PARAMETER;
            std::vector<std::string_view> views(names.begin(), names.end());
            rc = store.CreateKey(key, views, mayCreate, result.key, result.created);
            result.hasKey = rc == ERROR_SUCCESS;
            return rc;
        }
        case RemoteOp::SetValue: {
            std::string name = in.GetString();
            DWORD type = in.GetU32();
            std::string data;
            if (!TakeValueData(in, fds, data)) return ERROR_INVALID_PARAMETER;
            return store.SetValue(key, name, type, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size()));
        }
        case RemoteOp::DeleteValue: {
            std::string name = in.GetString();
            return in.Ok() ? store.DeleteValue(key, name) : ERROR_INVALID_PARAMETER;
        }
        case RemoteOp::DeleteKey: {
            bool withTree = in.GetU32() != 0;
            bool keepKey = in.GetU32() != 0;
            return in.Ok() ? store.DeleteKey(key, withTree, keepKey) : ERROR_INVALID_PARAMETER;
        }
        case RemoteOp::SetReadOnly: {
            bool readOnly = in.GetU32() != 0;
            return in.Ok() ? store.SetReadOnly(key, readOnly) : ERROR_INVALID_PARAMETER;
        }
        // The number came from the message, so it need not be one of the enum's values.
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace platform::registry
