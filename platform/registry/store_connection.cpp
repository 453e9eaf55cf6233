#include "platform/registry/store_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/file_time.h"
#include "platform/base/root_files.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/registry/change_counters.h"
#include "platform/registry/name_fold.h"
#include "platform/registry/remote_write.h"

namespace platform::registry {
namespace {

// How long a writer waits for another process's transaction before it gives up.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;
// Values up to this size are kept between a size query and the data query.
constexpr size_t kKeptValueLimit = 4096;
constexpr size_t kKeyCacheLimit = 4096;
// The write-ahead log is brought back into the store once it holds this many pages (as the
// engine's own automatic checkpoint would), and emptied when no reader is inside it.
constexpr int kCheckpointPages = 1000;
// How long a checkpoint that empties the log waits for the readers still inside it.
constexpr int kCheckpointWaitMs = 100;
// When they did not leave in time, the next try comes after this many pages more.
constexpr int kCheckpointRetryPages = 100;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER,
    path BLOB NOT NULL UNIQUE,
    name BLOB NOT NULL,
    readonly INTEGER NOT NULL DEFAULT 0,
    written INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, path);
CREATE TABLE IF NOT EXISTS vals(
    id INTEGER PRIMARY KEY,
    key INTEGER NOT NULL,
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE(key, fold));
)sql";

// The subtree of a key is the key's own path (?1) and every path from ?2 = path + "\" up to
// ?3 = path + "]" (the byte after "\"), which is exactly the paths that start with path + "\".
#define KAVIRA_TREE "(path = ?1 OR (path >= ?2 AND path < ?3))"

LONG ToWin32(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

std::uint64_t Now() { return ToFileTimeValue(GetClock().Now()); }

std::string ChildPath(const std::string& parent, std::string_view name) {
    std::string path = parent;
    path += '\\';
    AppendFolded(path, name);
    return path;
}

}  // namespace

enum StoreConnection::Statement : int {
    kBegin,
    kCommit,
    kRollback,
    kFindKey,
    kKeyById,
    kInsertKey,
    kGetValue,
    kSetValue,
    kTouchKey,
    kDeleteValue,
    kDeleteKeyValues,
    kEnumValue,
    kEnumKey,
    kInfo,
    kHasSubKey,
    kTreeReadOnly,
    kDeleteTreeValues,
    kDeleteTreeKeys,
    kSetTreeReadOnly,
    kStatementCount
};

namespace {

const char* const kStatementText[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id, readonly FROM keys WHERE path = ?1",
    "SELECT readonly, parent IS NULL FROM keys WHERE id = ?1",
    "INSERT INTO keys(parent, path, name, readonly, written) VALUES(?1, ?2, ?3, ?4, ?5)",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "UPDATE keys SET written = ?2 WHERE id = ?1",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "DELETE FROM vals WHERE key = ?1",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name, written FROM keys WHERE parent = ?1 ORDER BY path LIMIT 1 OFFSET ?2",
    "SELECT written,"
    " (SELECT count(*) FROM keys WHERE parent = ?1),"
    " (SELECT ifnull(max(length(name)), 0) FROM keys WHERE parent = ?1),"
    " (SELECT count(*) FROM vals WHERE key = ?1),"
    " (SELECT ifnull(max(length(name)), 0) FROM vals WHERE key = ?1),"
    " (SELECT ifnull(max(length(data)), 0) FROM vals WHERE key = ?1)"
    " FROM keys WHERE id = ?1",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "SELECT 1 FROM keys WHERE " KAVIRA_TREE " AND readonly <> 0 LIMIT 1",
    "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE " KAVIRA_TREE ")",
    "DELETE FROM keys WHERE " KAVIRA_TREE,
    "UPDATE keys SET readonly = ?4 WHERE " KAVIRA_TREE,
};
static_assert(std::size(kStatementText) == 19);

}  // namespace

// One run of a prepared statement; resets it when done.
class StoreConnection::Use {
public:
    Use(StoreConnection& connection, Statement which) : stmt_(connection.Stmt(which)) {}
    ~Use() { sqlite3_reset(stmt_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Int(int index, std::int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Use& Null(int index) {
        sqlite3_bind_null(stmt_, index);
        return *this;
    }
    // Names, paths and data are bound as blobs: the system's texts are 8-bit, not UTF-8.
    Use& Blob(int index, const void* data, size_t size) {
        if (size == 0)
            sqlite3_bind_zeroblob(stmt_, index, 0);
        else
            sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_STATIC);
        return *this;
    }
    Use& Blob(int index, std::string_view text) { return Blob(index, text.data(), text.size()); }

    int Step() { return sqlite3_step(stmt_); }
    std::int64_t Column(int index) { return sqlite3_column_int64(stmt_, index); }
    std::string Text(int index) {
        const void* data = sqlite3_column_blob(stmt_, index);
        int size = sqlite3_column_bytes(stmt_, index);
        return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
    }
    void Bytes(int index, std::vector<BYTE>& out) {
        const void* data = sqlite3_column_blob(stmt_, index);
        int size = sqlite3_column_bytes(stmt_, index);
        if (data)
            out.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
        else
            out.clear();
    }

private:
    sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless committed. Taking the write lock at the start
// means two writers never both read and then both try to write (which SQLite would refuse).
class StoreConnection::WriteTransaction {
public:
    explicit WriteTransaction(StoreConnection& connection) : connection_(connection) {
        Use begin(connection_, kBegin);
        rc_ = ToWin32(begin.Step());
        open_ = rc_ == ERROR_SUCCESS;
    }
    ~WriteTransaction() {
        if (open_) Use(connection_, kRollback).Step();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    LONG Status() const { return rc_; }
    LONG Commit(bool keysChanged) {
        LONG rc = ToWin32(Use(connection_, kCommit).Step());
        if (rc != ERROR_SUCCESS) return rc;
        open_ = false;
        if (connection_.counters_) connection_.counters_->NoteWrite(keysChanged);
        return ERROR_SUCCESS;
    }

private:
    StoreConnection& connection_;
    LONG rc_;
    bool open_ = false;
};

namespace {

constexpr int kNewerLayout = -1;

int UserVersion(sqlite3* db, int& version) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            version = sqlite3_column_int(stmt, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

// Write-ahead log (readers never wait for writers, one writer commits at a time; NORMAL sync
// keeps every committed write across a crash of the writing process) and the schema, made once.
int SetUp(sqlite3* db, bool readOnly) {
    int rc = readOnly ? SQLITE_OK
                      : sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                                     nullptr, nullptr);
    int version = 0;
    if (rc == SQLITE_OK) rc = UserVersion(db, version);
    if (rc != SQLITE_OK || version == kSchemaVersion) return rc;
    if (version != 0) return kNewerLayout;
    if (readOnly) return SQLITE_READONLY;
    rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = UserVersion(db, version);
    if (rc == SQLITE_OK && version == 0) {
        rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), nullptr,
                              nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

}  // namespace

StoreConnection::StoreConnection(sqlite3* db) : db_(db) {}

// After each commit of this connection (its write lock given back). The engine's own automatic
// checkpoint copies what it can into the store, but the log begins again from its start only when
// no reader is inside it at the next write: with readers of other processes always inside (each
// began while the last write was not yet copied), the log grew with every write for as long as they
// went on. Here a full checkpoint takes the write lock (no new write comes in, so every new reader
// reads from the store alone), waits briefly for the readers still inside and empties the log. When
// they do not leave in time, what could be copied is, and the next try comes a little later.
int StoreConnection::Committed(void* self, sqlite3* db, const char* schema, int pages) {
    auto* connection = static_cast<StoreConnection*>(self);
    if (pages < connection->checkpointAt_) return SQLITE_OK;
    sqlite3_busy_timeout(db, kCheckpointWaitMs);
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    connection->checkpointAt_ = rc == SQLITE_OK ? kCheckpointPages : pages + kCheckpointRetryPages;
    return SQLITE_OK;
}

StoreConnection::~StoreConnection() {
    for (sqlite3_stmt* stmt : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

LONG CheckStoreFiles(const std::filesystem::path& file, bool writer, bool make, std::string& refused) {
    refused.clear();
    struct stat folderInfo {};
    UniqueFd folder = OpenFolder(file.parent_path(), folderInfo);
    if (!folder) return ERROR_REGISTRY_IO_FAILED;
    const std::string name = file.filename().string();
    for (const char* suffix : {"", "-wal", "-shm", "-seq"}) {
        // Path-only: closing any other descriptor of these files would drop the record locks this
        // process's connections hold on them.
        TrustedOpen how;
        how.pathOnly = true;
        how.createMode = writer && make ? 0644 : 0;
        how.closeToOthers = writer;
        std::string why;
        UniqueFd fd = OpenTrustedFile(folder.Get(), folderInfo, (name + suffix).c_str(), how, why);
        if (!why.empty()) {
            refused = name + suffix + ": " + why;
            return ERROR_ACCESS_DENIED;
        }
        if (!fd && errno != ENOENT) return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

bool MayWriteStore(const std::filesystem::path& file) {
    struct stat folder {};
    if (::stat(file.parent_path().c_str(), &folder) != 0) return true;
    return ::geteuid() == 0 || ::geteuid() == folder.st_uid;
}

LONG StoreConnection::Open(const std::filesystem::path& file, std::unique_ptr<StoreConnection>& out) {
    const bool remote = !MayWriteStore(file);
    // A program its host started makes no store for a host that is gone (in a root being removed).
    if (!remote) syshost::EndIfStartingHostGone(file.parent_path());
    // The engine opens the files by name: they are checked (and, for a writer, made) first, and in a
    // root folder others cannot rename files in, the ones checked are the ones it opens.
    std::string refused;
    if (LONG checked = CheckStoreFiles(file, !remote, true, refused); checked != ERROR_SUCCESS) return checked;
    if (remote && ::access(file.c_str(), F_OK) != 0) {
        // The store does not exist yet: the host makes it.
        RemoteResult ignored;
        LONG made = SendRemote(file, RemoteRequest(RemoteOp::Hive, "HKEY_LOCAL_MACHINE", 0), ignored);
        if (made != ERROR_SUCCESS) return made;
    }
    sqlite3* db = nullptr;
    int flags = remote ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc =
        sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE, nullptr);
    std::unique_ptr<StoreConnection> connection(new StoreConnection(db));
    connection->file_ = file;
    connection->remote_ = remote;
    if (rc != SQLITE_OK) return rc == SQLITE_CANTOPEN ? ERROR_REGISTRY_IO_FAILED : ToWin32(rc);
    if (!remote) {
        // The log files stay when the last connection closes, so that users who may only read the
        // store find them (they cannot make them).
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        connection->checkpointAt_ = kCheckpointPages;
        sqlite3_wal_hook(db, &StoreConnection::Committed, connection.get());
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Several processes may open a new store at the same moment; the switch to the write-ahead log
    // and the first look at the schema can then be refused as busy without waiting, so they are
    // tried again.
    rc = SQLITE_BUSY;
    bool askedHost = false;
    for (int waited = 0;; waited += 5) {
        const bool busy = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
        // A reader finds the store's files made by its owner but not yet its tables (or its log): it
        // is being made, as when the owner's first call starts the host. As for a store not there
        // yet, the host makes it (its own connection waits for the owner's); with no host running,
        // there is nothing to read yet. Then the reader looks again.
        const bool unmade = remote && (rc & 0xFF) == SQLITE_READONLY;
        if (!busy && !unmade) break;
        if (unmade && !askedHost) {
            askedHost = true;
            RemoteResult ignored;
            LONG made = SendRemote(file, RemoteRequest(RemoteOp::Hive, "HKEY_LOCAL_MACHINE", 0), ignored);
            if (made != ERROR_SUCCESS) return made;
        }
        if (waited > kBusyTimeoutMs) return unmade ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
        if (waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        rc = SetUp(db, remote);
    }
    if (rc == kNewerLayout) return ERROR_REGISTRY_CORRUPT;  // a store of another layout
    if (rc != SQLITE_OK) return ToWin32(rc);
    LONG error = connection->Prepare();
    if (error != ERROR_SUCCESS) return error;
    connection->counters_ = ChangeCounters::For(file, !remote);
    out = std::move(connection);
    return ERROR_SUCCESS;
}

LONG StoreConnection::Prepare() {
    statements_.assign(kStatementCount, nullptr);
    for (int i = 0; i < kStatementCount; ++i) {
        int rc = sqlite3_prepare_v3(db_, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT, &statements_[i],
                                    nullptr);
        if (rc != SQLITE_OK) return ToWin32(rc);
    }
    return ERROR_SUCCESS;
}

sqlite3_stmt* StoreConnection::Stmt(Statement which) { return statements_[which]; }

bool StoreConnection::WriteCount(std::uint64_t& count) const {
    if (!counters_) return false;
    count = counters_->Writes();
    return true;
}

void StoreConnection::ForgetKeys() {
    keyCache_.clear();
    kept_.valid = false;
}

void StoreConnection::CacheKey(const KeyRef& key, std::uint64_t tag) {
    if (!counters_ || tag != keyCacheTag_) return;
    if (keyCache_.size() >= kKeyCacheLimit) keyCache_.clear();
    keyCache_[key.path] = CachedKey{key.id, key.readOnly};
}

LONG StoreConnection::FindKey(const std::string& path, KeyRef& out) {
    std::uint64_t tag = 0;
    if (counters_) {
        tag = counters_->KeyChanges();
        if (tag != keyCacheTag_) {
            keyCache_.clear();
            keyCacheTag_ = tag;
        }
        auto it = keyCache_.find(path);
        if (it != keyCache_.end()) {
            out.id = it->second.id;
            out.readOnly = it->second.readOnly;
            out.path = path;
            return ERROR_SUCCESS;
        }
    }
    Use find(*this, kFindKey);
    int rc = find.Blob(1, path).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return ToWin32(rc);
    out.id = find.Column(0);
    out.readOnly = find.Column(1) != 0;
    out.path = path;
    CacheKey(out, tag);
    return ERROR_SUCCESS;
}

LONG StoreConnection::CheckKeyExists(std::int64_t id, bool& readOnly) {
    Use key(*this, kKeyById);
    int rc = key.Int(1, id).Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return ToWin32(rc);
    readOnly = key.Column(0) != 0;
    return ERROR_SUCCESS;
}

// After a statement found nothing for a key: the key itself may be gone.
LONG StoreConnection::KeyGone(const KeyRef& key) {
    bool readOnly = false;
    LONG rc = CheckKeyExists(key.id, readOnly);
    if (rc == ERROR_KEY_DELETED) ForgetKeys();
    return rc;
}

LONG StoreConnection::Hive(const std::string& hivePath, KeyRef& out) {
    LONG rc = FindKey(hivePath, out);
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    if (remote_) {
        RemoteResult result;
        rc = SendRemote(file_, RemoteRequest(RemoteOp::Hive, hivePath, 0), result);
        if (rc == ERROR_SUCCESS) out = result.key;
        return rc;
    }
    WriteTransaction tx(*this);
    if (tx.Status() != ERROR_SUCCESS) return tx.Status();
    Use find(*this, kFindKey);
    int step = find.Blob(1, hivePath).Step();
    if (step == SQLITE_ROW) {
        out = KeyRef{find.Column(0), hivePath, find.Column(1) != 0};
        return ERROR_SUCCESS;  // made by another process meanwhile
    }
    if (step != SQLITE_DONE) return ToWin32(step);
    Use insert(*this, kInsertKey);
    step = insert.Null(1)
               .Blob(2, hivePath)
               .Blob(3, hivePath)
               .Int(4, 0)
               .Int(5, static_cast<std::int64_t>(Now()))
               .Step();
    if (step != SQLITE_DONE) return ToWin32(step);
    out = KeyRef{sqlite3_last_insert_rowid(db_), hivePath, false};
    return tx.Commit(false);
}

LONG StoreConnection::ClassesRoot(KeyRef& out) {
    KeyRef machine;
    LONG rc = Hive("HKEY_LOCAL_MACHINE", machine);
    if (rc != ERROR_SUCCESS) return rc;
    if (remote_) {
        // Every user may have the classes key made, though not write below it.
        rc = FindKey(ChildPath(ChildPath(machine.path, "Software"), "Classes"), out);
        if (rc != ERROR_FILE_NOT_FOUND) return rc;
        RemoteResult result;
        rc = SendRemote(file_, RemoteRequest(RemoteOp::ClassesRoot, machine.path, machine.id), result);
        if (rc == ERROR_SUCCESS) out = result.key;
        return rc;
    }
    bool created = false;
    return CreateKey(machine, {"Software", "Classes"}, true, out, created);
}

LONG StoreConnection::CreateKey(const KeyRef& base, const std::vector<std::string_view>& names,
                                bool mayCreate, KeyRef& out, bool& created) {
    created = false;
    std::string full = base.path;
    for (std::string_view name : names) {
        full += '\\';
        AppendFolded(full, name);
    }
    LONG rc = FindKey(full, out);
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    if (remote_) return RemoteCreateKey(base, names, mayCreate, out, created);

    WriteTransaction tx(*this);
    if (tx.Status() != ERROR_SUCCESS) return tx.Status();
    KeyRef current = base;
    rc = CheckKeyExists(base.id, current.readOnly);
    if (rc != ERROR_SUCCESS) return rc;
    const auto now = static_cast<std::int64_t>(Now());
    for (std::string_view name : names) {
        std::string path = ChildPath(current.path, name);
        {
            Use find(*this, kFindKey);
            int step = find.Blob(1, path).Step();
            if (step == SQLITE_ROW) {
                current = KeyRef{find.Column(0), std::move(path), find.Column(1) != 0};
                continue;
            }
            if (step != SQLITE_DONE) return ToWin32(step);
        }
        if (!mayCreate || current.readOnly) return ERROR_ACCESS_DENIED;
        Use insert(*this, kInsertKey);
        int step = insert.Int(1, current.id).Blob(2, path).Blob(3, name).Int(4, 0).Int(5, now).Step();
        if (step != SQLITE_DONE) return ToWin32(step);
        current = KeyRef{sqlite3_last_insert_rowid(db_), std::move(path), false};
        created = true;
    }
    if (!created) {
        out = std::move(current);  // made by another process since the look-up
        return ERROR_SUCCESS;
    }
    rc = tx.Commit(false);
    if (rc == ERROR_SUCCESS) out = std::move(current);
    return rc;
}

LONG StoreConnection::GetValue(const KeyRef& key, std::string_view name, ValueData& out, bool keep) {
    std::string fold = FoldName(name);
    std::uint64_t tag = 0;
    if (counters_) {
        tag = counters_->Writes();
        if (kept_.valid && kept_.key == key.id && kept_.tag == tag && kept_.fold == fold) {
            kept_.valid = false;
            out = std::move(kept_.value);
            return ERROR_SUCCESS;
        }
    }
    {
        Use get(*this, kGetValue);
        int rc = get.Int(1, key.id).Blob(2, fold).Step();
        if (rc == SQLITE_ROW) {
            out.type = static_cast<DWORD>(get.Column(0));
            get.Bytes(1, out.data);
        } else if (rc == SQLITE_DONE) {
            LONG gone = KeyGone(key);
            return gone == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : gone;
        } else {
            return ToWin32(rc);
        }
    }
    if (keep && counters_ && out.data.size() <= kKeptValueLimit) {
        kept_.valid = true;
        kept_.key = key.id;
        kept_.fold = std::move(fold);
        kept_.tag = tag;
        kept_.value = out;
    }
    return ERROR_SUCCESS;
}

LONG StoreConnection::RemoteCreateKey(const KeyRef& base, const std::vector<std::string_view>& names,
                                      bool mayCreate, KeyRef& out, bool& created) {
    syshost::MessageWriter request = RemoteRequest(RemoteOp::CreateKey, base.path, base.id);
    request.PutU32(mayCreate ? 1 : 0).PutU32(static_cast<std::uint32_t>(names.size()));
    for (std::string_view name : names) request.PutString(name);
    RemoteResult result;
    LONG rc = SendRemote(file_, request, result);
    if (rc != ERROR_SUCCESS) return rc;
    out = result.key;
    created = result.created;
    return ERROR_SUCCESS;
}

LONG StoreConnection::SetValue(const KeyRef& key, std::string_view name, DWORD type, const BYTE* data,
                               DWORD size) {
    if (remote_) {
        syshost::MessageWriter request = RemoteRequest(RemoteOp::SetValue, key.path, key.id);
        request.PutString(name).PutU32(type);
        platform::UniqueFd dataFile;
        if (LONG rc = PutValueData(request, data, size, dataFile); rc != ERROR_SUCCESS) return rc;
        RemoteResult result;
        if (!dataFile) return SendRemote(file_, request, result);
        return SendRemote(file_, request, result, {dataFile.Get()});
    }
    WriteTransaction tx(*this);
    if (tx.Status() != ERROR_SUCCESS) return tx.Status();
    bool readOnly = false;
    LONG rc = CheckKeyExists(key.id, readOnly);
    if (rc != ERROR_SUCCESS) return rc;
    std::string fold = FoldName(name);
    {
        Use set(*this, kSetValue);
        int step = set.Int(1, key.id).Blob(2, name).Blob(3, fold).Int(4, type).Blob(5, data, size).Step();
        if (step != SQLITE_DONE) return ToWin32(step);
    }
    int step = Use(*this, kTouchKey).Int(1, key.id).Int(2, static_cast<std::int64_t>(Now())).Step();
    if (step != SQLITE_DONE) return ToWin32(step);
    return tx.Commit(false);
}

LONG StoreConnection::DeleteValue(const KeyRef& key, std::string_view name) {
    if (remote_) {
        syshost::MessageWriter request = RemoteRequest(RemoteOp::DeleteValue, key.path, key.id);
        request.PutString(name);
        RemoteResult result;
        return SendRemote(file_, request, result);
    }
    WriteTransaction tx(*this);
    if (tx.Status() != ERROR_SUCCESS) return tx.Status();
    bool readOnly = false;
    LONG rc = CheckKeyExists(key.id, readOnly);
    if (rc != ERROR_SUCCESS) return rc;
    int step = Use(*this, kDeleteValue).Int(1, key.id).Blob(2, FoldName(name)).Step();
    if (step != SQLITE_DONE) return ToWin32(step);
    if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
    step = Use(*this, kTouchKey).Int(1, key.id).Int(2, static_cast<std::int64_t>(Now())).Step();
    if (step != SQLITE_DONE) return ToWin32(step);
    return tx.Commit(false);
}

LONG StoreConnection::EnumValue(const KeyRef& key, DWORD index, std::string& name, ValueData& out) {
    Use list(*this, kEnumValue);
    int rc = list.Int(1, key.id).Int(2, index).Step();
    if (rc == SQLITE_DONE) {
        LONG gone = KeyGone(key);
        return gone == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : gone;
    }
    if (rc != SQLITE_ROW) return ToWin32(rc);
    name = list.Text(0);
    out.type = static_cast<DWORD>(list.Column(1));
    list.Bytes(2, out.data);
    return ERROR_SUCCESS;
}

LONG StoreConnection::EnumKey(const KeyRef& key, DWORD index, std::string& name, std::uint64_t& lastWrite) {
    Use list(*this, kEnumKey);
    int rc = list.Int(1, key.id).Int(2, index).Step();
    if (rc == SQLITE_DONE) {
        LONG gone = KeyGone(key);
        return gone == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : gone;
    }
    if (rc != SQLITE_ROW) return ToWin32(rc);
    name = list.Text(0);
    lastWrite = static_cast<std::uint64_t>(list.Column(1));
    return ERROR_SUCCESS;
}

LONG StoreConnection::QueryInfo(const KeyRef& key, KeyInfo& out) {
    Use info(*this, kInfo);
    int rc = info.Int(1, key.id).Step();
    if (rc == SQLITE_DONE) {
        ForgetKeys();
        return ERROR_KEY_DELETED;
    }
    if (rc != SQLITE_ROW) return ToWin32(rc);
    out.lastWrite = static_cast<std::uint64_t>(info.Column(0));
    out.subKeys = static_cast<DWORD>(info.Column(1));
    out.maxSubKeyLen = static_cast<DWORD>(info.Column(2));
    out.values = static_cast<DWORD>(info.Column(3));
    out.maxValueNameLen = static_cast<DWORD>(info.Column(4));
    out.maxValueLen = static_cast<DWORD>(info.Column(5));
    return ERROR_SUCCESS;
}

LONG StoreConnection::DeleteKey(const KeyRef& key, bool withTree, bool keepKey) {
    if (remote_) {
        syshost::MessageWriter request = RemoteRequest(RemoteOp::DeleteKey, key.path, key.id);
        request.PutU32(withTree ? 1 : 0).PutU32(keepKey ? 1 : 0);
        RemoteResult result;
        LONG rc = SendRemote(file_, request, result);
        if (rc == ERROR_SUCCESS) ForgetKeys();
        return rc;
    }
    WriteTransaction tx(*this);
    if (tx.Status() != ERROR_SUCCESS) return tx.Status();
    bool isHive = false;
    {
        Use check(*this, kKeyById);
        int rc = check.Int(1, key.id).Step();
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return ToWin32(rc);
        isHive = check.Column(1) != 0;
    }
    if (isHive && !keepKey) return ERROR_ACCESS_DENIED;
    if (!withTree) {
        Use sub(*this, kHasSubKey);
        int rc = sub.Int(1, key.id).Step();
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return ToWin32(rc);
    }
    const std::string low = key.path + "\\";
    const std::string high = key.path + "]";
    // With keepKey, ?1 = low matches no path, so only the keys below are meant.
    const std::string& self = keepKey ? low : key.path;
    {
        Use protectedKeys(*this, kTreeReadOnly);
        int rc = protectedKeys.Blob(1, self).Blob(2, low).Blob(3, high).Step();
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return ToWin32(rc);
    }
    int rc = Use(*this, kDeleteTreeValues).Blob(1, self).Blob(2, low).Blob(3, high).Step();
    if (rc == SQLITE_DONE) rc = Use(*this, kDeleteTreeKeys).Blob(1, self).Blob(2, low).Blob(3, high).Step();
    if (rc == SQLITE_DONE && keepKey) {
        rc = Use(*this, kDeleteKeyValues).Int(1, key.id).Step();
        if (rc == SQLITE_DONE)
            rc = Use(*this, kTouchKey).Int(1, key.id).Int(2, static_cast<std::int64_t>(Now())).Step();
    }
    if (rc != SQLITE_DONE) return ToWin32(rc);
    ForgetKeys();
    return tx.Commit(true);
}

LONG StoreConnection::SetReadOnly(const KeyRef& key, bool readOnly) {
    if (remote_) {
        syshost::MessageWriter request = RemoteRequest(RemoteOp::SetReadOnly, key.path, key.id);
        request.PutU32(readOnly ? 1 : 0);
        RemoteResult result;
        LONG rc = SendRemote(file_, request, result);
        if (rc == ERROR_SUCCESS) ForgetKeys();
        return rc;
    }
    WriteTransaction tx(*this);
    if (tx.Status() != ERROR_SUCCESS) return tx.Status();
    bool current = false;
    LONG error = CheckKeyExists(key.id, current);
    if (error != ERROR_SUCCESS) return error;
    const std::string low = key.path + "\\";
    const std::string high = key.path + "]";
    int rc = Use(*this, kSetTreeReadOnly)
                 .Blob(1, key.path)
                 .Blob(2, low)
                 .Blob(3, high)
                 .Int(4, readOnly ? 1 : 0)
                 .Step();
    if (rc != SQLITE_DONE) return ToWin32(rc);
    ForgetKeys();
    return tx.Commit(true);
}

}  // namespace platform::registry
