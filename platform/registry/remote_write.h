// Writes to a root's registry store by a user who may not write the store's files: each is carried
// to the root's system host, which makes it only when the caller (known by its credentials) may:
// HKEY_LOCAL_MACHINE for privileged users, HKEY_USERS\<uid> for that user. Both sides of the
// exchange: the message a write becomes, and its execution on the host's own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"
#include "platform/client/host/syshost_protocol.h"
#include "platform/client/host/unix_message.h"
#include "platform/registry/store_connection.h"

namespace platform::registry {

enum class RemoteOp : std::uint32_t {
    Hive = 1,         // the hive's root key, made when missing
    ClassesRoot = 2,  // HKEY_LOCAL_MACHINE\Software\Classes, made when missing (for every user)
    CreateKey = 3,
    SetValue = 4,
    DeleteValue = 5,
    DeleteKey = 6,
    SetReadOnly = 7,
};

// What a write gives back besides its error: the key it made or found (hive, classes key, created
// key) and whether it was created.
struct RemoteResult {
    bool hasKey = false;
    KeyRef key;
    bool created = false;
};

// Value data up to this size travels in the request; larger data (up to what the store takes) in a
// memory file whose descriptor comes with it, since a request is at most one message.
inline constexpr std::size_t kInlineValueBytes = 32 * 1024;

// A write's request: the op and the key it works on, to be completed with the op's fields.
syshost::MessageWriter RemoteRequest(RemoteOp op, const std::string& path, std::int64_t id);
// Sends the write to the host of the root that holds `storeFile`; the host's verdict and results.
LONG SendRemote(const std::filesystem::path& storeFile, const syshost::MessageWriter& request,
                RemoteResult& result, const std::vector<int>& fds = {});
// Completes a SetValue request with the value's data: inline, or in a memory file put in `file`.
LONG PutValueData(syshost::MessageWriter& request, const BYTE* data, DWORD size, platform::UniqueFd& file);

// The host's side: makes the write read from `in` on `store` for the caller `uid` (`privileged`:
// whether it administers the machine). The Win32 error; `result` is what to answer besides.
LONG ExecuteRemote(StoreConnection& store, std::uint32_t uid, bool privileged, syshost::MessageReader& in,
                   std::vector<platform::UniqueFd>& fds, RemoteResult& result);
void PutResult(syshost::MessageWriter& out, const RemoteResult& result);

}  // namespace platform::registry
