// One thread's connection to a root's registry store (SQLite, WAL journal): the schema, the
// prepared statements and each operation as one statement or one write transaction. It speaks in
// keys (id and folded path) and Win32 error numbers; handles, access rights and the callers'
// buffers are the business of registry.cpp. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/win_types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::registry {

class ChangeCounters;

struct KeyRef {
    std::int64_t id = 0;
    std::string path;       // folded full path: "HKEY_LOCAL_MACHINE\SOFTWARE\VARNOX"
    bool readOnly = false;  // the key or a key above it refuses writes
};

struct ValueData {
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct KeyInfo {
    DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
    std::uint64_t lastWrite = 0;  // FILETIME units
};

// Checks the store's files (the database and its -wal, -shm and -seq companions) as files of the
// root that hold the machine's state (root_files.h): none is a link, each belongs to the folder's
// owner (or root) and nobody else may write it. A `writer` (a process that writes the store) closes
// its own files that others may write and, with `make`, makes those missing, so that nobody else can
// put one in their place before the engine does. ERROR_SUCCESS, or ERROR_ACCESS_DENIED with
// `refused` naming the file and why when one is refused.
LONG CheckStoreFiles(const std::filesystem::path& file, bool writer, bool make, std::string& refused);

// Whether this process writes the store at `file` itself: the owner of its folder and root do.
bool MayWriteStore(const std::filesystem::path& file);

class StoreConnection {
public:
    // Opens (creating when needed) the store at `file`. ERROR_SUCCESS or the error. Only the owner
    // of the store's folder (the root's owner) and root write the store's files; any other user
    // reads them directly and has each write made by the root's system host (remote_write.h).
    static LONG Open(const std::filesystem::path& file, std::unique_ptr<StoreConnection>& out);
    ~StoreConnection();
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    // The root key of a hive ("HKEY_LOCAL_MACHINE", "HKEY_USERS\1000"), made when missing, and
    // the key of HKEY_CLASSES_ROOT, made when missing.
    LONG Hive(const std::string& hivePath, KeyRef& out);
    LONG ClassesRoot(KeyRef& out);

    // The key at a folded full path; ERROR_FILE_NOT_FOUND when there is none.
    LONG FindKey(const std::string& path, KeyRef& out);
    // Opens or creates `names` below `base`, parents first. `mayCreate` is asked before the first
    // key is made (ERROR_ACCESS_DENIED when it says no, or when the key to create under is
    // read-only).
    LONG CreateKey(const KeyRef& base, const std::vector<std::string_view>& names, bool mayCreate,
                   KeyRef& out, bool& created);

    // With `keepForNext`, the value read is kept for the next GetValue of the same value on this
    // connection, which gets it without asking the store as long as nothing was written anywhere
    // in between: a size query followed by the data query costs one look-up.
    LONG GetValue(const KeyRef& key, std::string_view name, ValueData& out, bool keepForNext = false);
    LONG SetValue(const KeyRef& key, std::string_view name, DWORD type, const BYTE* data, DWORD size);
    LONG DeleteValue(const KeyRef& key, std::string_view name);
    LONG EnumValue(const KeyRef& key, DWORD index, std::string& name, ValueData& out);
    LONG EnumKey(const KeyRef& key, DWORD index, std::string& name, std::uint64_t& lastWrite);
    LONG QueryInfo(const KeyRef& key, KeyInfo& out);

    // Deletes `key` (ERROR_ACCESS_DENIED when it has subkeys unless `withTree`) or, with
    // `keepKey`, only everything below it. ERROR_ACCESS_DENIED when a key to delete is read-only.
    LONG DeleteKey(const KeyRef& key, bool withTree, bool keepKey);
    LONG SetReadOnly(const KeyRef& key, bool readOnly);

    // The store's count of committed writes (every process's); false without the shared counters.
    bool WriteCount(std::uint64_t& count) const;

private:
    enum Statement : int;
    class Use;
    class WriteTransaction;

    explicit StoreConnection(sqlite3* db);
    // The engine's call after each commit: checkpoints the write-ahead log when it has grown.
    static int Committed(void* self, sqlite3* db, const char* schema, int pages);
    LONG Prepare();
    sqlite3_stmt* Stmt(Statement which);
    LONG KeyGone(const KeyRef& key);
    LONG CheckKeyExists(std::int64_t id, bool& readOnly);
    void ForgetKeys();
    void CacheKey(const KeyRef& key, std::uint64_t tag);

    // The calls for a store this process may only read: the host makes the write.
    LONG RemoteCreateKey(const KeyRef& base, const std::vector<std::string_view>& names, bool mayCreate,
                         KeyRef& out, bool& created);

    sqlite3* db_;
    std::filesystem::path file_;
    bool remote_ = false;
    std::shared_ptr<ChangeCounters> counters_;
    int checkpointAt_ = 0;  // the log's pages at which the next checkpoint is tried
    std::vector<sqlite3_stmt*> statements_;

    struct CachedKey {
        std::int64_t id;
        bool readOnly;
    };
    std::unordered_map<std::string, CachedKey> keyCache_;
    std::uint64_t keyCacheTag_ = 0;

    struct KeptValue {
        bool valid = false;
        std::int64_t key = 0;
        std::string fold;
        std::uint64_t tag = 0;
        ValueData value;
    };
    KeptValue kept_;
};

}  // namespace platform::registry
