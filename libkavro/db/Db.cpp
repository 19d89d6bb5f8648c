/*
 * Implements the connection side of the SQLite layer: opening, preparing and running SQL, reading
 * the schema, and passing SQLite's callbacks on to C++ functions. A Db owns its sqlite3 handle and
 * a heap copy of each installed hook; SQLite holds only raw pointers to those copies, so a copy
 * must live until another pointer has been registered. Queries go through prepare(), which gives
 * the statement a shared pointer to the Db, and the resulting Cursor holds the statement in turn.
 * Failed result codes become db_exception.
 */
#include "db/Db.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>

namespace dbapi {

void throwOnError(int code) {
    if (code != SQLITE_OK) {
        throw db_exception(sqlite3_errstr(code));
    }
}

namespace {

// OpenFlag numbers are positions, not SQLite's bits, so each is translated before open() combines
// them: {READWRITE, CREATE} gives 2 | 4 = 6. A value outside the enumeration adds no bit.
int sqliteFlag(OpenFlag flag) {
    switch (flag) {
    case OpenFlag::READONLY: return SQLITE_OPEN_READONLY;
    case OpenFlag::READWRITE: return SQLITE_OPEN_READWRITE;
    case OpenFlag::CREATE: return SQLITE_OPEN_CREATE;
    case OpenFlag::URI: return SQLITE_OPEN_URI;
    case OpenFlag::MEMORY: return SQLITE_OPEN_MEMORY;
    case OpenFlag::NOMUTEX: return SQLITE_OPEN_NOMUTEX;
    case OpenFlag::FULLMUTEX: return SQLITE_OPEN_FULLMUTEX;
    case OpenFlag::SHAREDCACHE: return SQLITE_OPEN_SHAREDCACHE;
    case OpenFlag::PRIVATECACHE: return SQLITE_OPEN_PRIVATECACHE;
    }
    return 0;
}

int sqliteCheckpointMode(Checkpoint mode) {
    switch (mode) {
    case Checkpoint::FULL: return SQLITE_CHECKPOINT_FULL;
    case Checkpoint::RESTART: return SQLITE_CHECKPOINT_RESTART;
    default: return SQLITE_CHECKPOINT_PASSIVE;
    }
}

std::string takeSqliteString(char* text) {
    if (text == nullptr) {
        throw std::bad_alloc();
    }
    std::string result(text);
    sqlite3_free(text);
    return result;
}

// Trampolines: SQLite calls them with the Db's copy of the hook. No exception may unwind through
// SQLite's C frames, so a throwing hook is contained here (a throwing commit hook rolls back).
void updateTrampoline(void* context, int code, const char* database, const char* table, sqlite3_int64 rowid) {
    // Clearing a hook registers the trampoline again with a null context, so null means that no
    // hook is set.
    if (context == nullptr) {
        return;
    }
    Db::Operation operation;
    switch (code) {
    case SQLITE_INSERT: operation = Db::Operation::INSERT; break;
    case SQLITE_UPDATE: operation = Db::Operation::UPDATE; break;
    case SQLITE_DELETE: operation = Db::Operation::DELETE; break;
    default: return; // SQLite reports no other operation
    }
    try {
        (*static_cast<Db::UpdateHook*>(context))(Db::Change{operation, database, table, rowid});
    } catch (...) {
    }
}

int commitTrampoline(void* context) {
    if (context == nullptr) {
        return 0;
    }
    try {
        // SQLite reads zero as permission to commit, the reverse of the hook's bool: true returns
        // 0 and commits, false returns 1 and rolls back.
        return (*static_cast<Db::CommitHook*>(context))() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

void rollbackTrampoline(void* context) {
    if (context == nullptr) {
        return;
    }
    try {
        (*static_cast<Db::RollbackHook*>(context))();
    } catch (...) {
    }
}

int walTrampoline(void* context, sqlite3*, const char* database, int pages) {
    if (context != nullptr) {
        try {
            (*static_cast<Db::WalHook*>(context))(database, pages);
        } catch (...) {
        }
    }
    // The transaction is already committed here; an error code would only make the statement that
    // wrote it report a failure.
    return SQLITE_OK;
}

// Copies the hook to the heap (none when empty), swaps it in, registers it, then lets the old copy go.
template <typename Hook, typename Register>
void installHook(std::unique_ptr<Hook>& slot, const Hook& hook, Register registerHook) {
    // Copying may throw, so it comes before anything changes. After the swap `copy` holds the
    // previous hook, which must outlive the registerHook call that replaces SQLite's pointer to
    // it; it dies when this function returns.
    std::unique_ptr<Hook> copy = hook ? std::make_unique<Hook>(hook) : nullptr;
    slot.swap(copy);
    registerHook(slot.get());
}

} // namespace

void Db::Closer::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }

Db::Db(only_for_internal_make_shared_t, sqlite3* handle) : _handle(handle) {}

Db::~Db() {
    // sqlite3_close_v2 runs only after this body, when _handle is destroyed, so the hooks are
    // unregistered before their copies are freed below. After a successful close() the handle is
    // null and this step is skipped.
    if (_handle) {
        update_hook(nullptr);
        commit_hook(nullptr);
        rollback_hook(nullptr);
        wal_hook(nullptr);
    }
    _walHook.reset();
    _rollbackHook.reset();
    _commitHook.reset();
    _updateHook.reset();
}

std::shared_ptr<Db> Db::open(const std::string& path, const std::set<OpenFlag>& flags,
                             const std::optional<std::string>& vfs) {
    int sqliteFlags = 0;
    for (OpenFlag flag : flags) {
        sqliteFlags |= sqliteFlag(flag);
    }
    sqlite3* handle = nullptr;
    const int code = sqlite3_open_v2(path.c_str(), &handle, sqliteFlags, vfs ? vfs->c_str() : nullptr);
    if (code != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must be closed;
        // closing null does nothing.
        sqlite3_close_v2(handle);
        throw db_exception(sqlite3_errstr(code));
    }
    return inherit_db(handle);
}

std::shared_ptr<Db> Db::open(const std::string& path) {
    return open(path,
                {OpenFlag::READWRITE, OpenFlag::CREATE, OpenFlag::MEMORY, OpenFlag::FULLMUTEX, OpenFlag::PRIVATECACHE});
}

std::shared_ptr<Db> Db::open_memory() { return open(":memory:"); }

std::shared_ptr<Db> Db::inherit_db(sqlite3* handle) {
    return std::make_shared<Db>(only_for_internal_make_shared_t{}, handle);
}

std::shared_ptr<Stmt> Db::prepare(const std::string& sql) {
    // Taken first: shared_from_this() throws if no shared pointer owns this Db, and a statement
    // prepared before that would never be finalized.
    std::shared_ptr<Db> self = shared_from_this();
    sqlite3_stmt* statement = nullptr;
    throwOnError(sqlite3_prepare_v2(_handle.get(), sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr));
    return Stmt::create(statement, std::move(self));
}

void Db::exec(const std::string& sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(_handle.get(), sql.c_str(), nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        std::string message = error != nullptr ? error : "Unknown error";
        sqlite3_free(error);
        throw db_exception(message);
    }
    sqlite3_free(error);
}

std::int64_t Db::exec_scalar(const std::string& sql) {
    Cursor cursor = prepare(sql)->exec_query();
    if (cursor.column_count() != 1) {
        throw db_exception("Cant call exec_scalar on query with multiple rows");
    }
    return cursor.int64_value(0);
}

void Db::close() {
    // A failure throws before release(), so the Db still owns the open handle. On success
    // release() keeps the deleter from closing it a second time.
    throwOnError(sqlite3_close(_handle.get()));
    (void)_handle.release();
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(_handle.get()); }

void Db::busy_timeout(std::chrono::microseconds timeout) {
    // SQLite counts in milliseconds and the division truncates: 1500 µs becomes 1 ms, while 999 µs
    // becomes 0, which turns waiting off.
    throwOnError(sqlite3_busy_timeout(_handle.get(), static_cast<int>(timeout.count() / 1000)));
}

void Db::busy_timeout(std::nullopt_t) { throwOnError(sqlite3_busy_timeout(_handle.get(), -1)); }

std::string Db::journal_mode() { return prepare("PRAGMA journal_mode;")->exec_query().string_value(0); }

// An in-memory database keeps its own journal mode without raising an error; journal_mode() tells
// which mode is in force.
void Db::enable_wal() { exec("PRAGMA journal_mode=WAL"); }

// Without a database name SQLite checkpoints all attached databases. Both counts are -1 when the
// database is not in WAL mode.
std::pair<int, int> Db::wal_checkpoint_v2(const std::optional<std::string>& database, Checkpoint mode) {
    int logFrames = 0;
    int checkpointed = 0;
    throwOnError(sqlite3_wal_checkpoint_v2(_handle.get(), database ? database->c_str() : nullptr,
                                           sqliteCheckpointMode(mode), &logFrames, &checkpointed));
    return {logFrames, checkpointed};
}

int Db::schema_version() { return static_cast<int>(prepare("PRAGMA schema_version;")->exec_scalar()); }

int Db::user_version() { return static_cast<int>(prepare("PRAGMA user_version;")->exec_scalar()); }

void Db::set_user_version(int version) { exec(mprintf("PRAGMA user_version=%lld;", version)); }

std::vector<ColumnInfo> Db::column_info(const std::string& table) {
    Cursor cursor = prepare(mprintf("PRAGMA table_info(%Q);", table))->exec_query();
    const std::vector<std::string> names = cursor.column_names();
    auto column = [&names](const char* name) {
        return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const int cid = column("cid"), name = column("name"), type = column("type"), notnull = column("notnull"),
              dflt = column("dflt_value"), pk = column("pk");
    std::vector<ColumnInfo> columns;
    for (; cursor.has_row(); cursor.next()) {
        ColumnInfo info;
        info.cid = cursor.int64_value(cid);
        info.name = cursor.string_value(name);
        info.type = cursor.string_value(type);
        info.notnull = cursor.int64_value(notnull) == 1;
        Value dfltValue = cursor.value_at(dflt);
        if (!dfltValue.is_null()) {
            info.dflt_value = dfltValue.to_string();
        }
        info.pk = cursor.int64_value(pk);
        columns.push_back(std::move(info));
    }
    std::sort(columns.begin(), columns.end(), [](const ColumnInfo& a, const ColumnInfo& b) { return a.cid < b.cid; });
    return columns;
}

std::optional<TableInfo> Db::table_info(const std::string& table) {
    std::shared_ptr<Stmt> statement =
        prepare("SELECT name, rootpage, sql from 'sqlite_master' WHERE type = 'table' AND name = ?1");
    statement->bind(1, table);
    TableInfo info;
    {
        // The inner scope ends the cursor, and so resets the statement, before column_info() runs
        // its own query.
        Cursor cursor = statement->exec_query();
        if (!cursor.has_row()) {
            return std::nullopt;
        }
        info.name = cursor.string_value(0);
        info.rootpage = cursor.int64_value(1);
        info.sql = cursor.string_value(2);
    }
    info.columns = column_info(table);
    return info;
}

std::vector<TableInfo> Db::schema_info() {
    // Names are collected first so that the listing cursor has ended before the queries for each
    // table start. A table dropped in between is skipped.
    std::vector<std::string> names;
    for (Cursor cursor = prepare("SELECT name from 'sqlite_master' WHERE type = 'table'")->exec_query();
         cursor.has_row(); cursor.next()) {
        names.push_back(cursor.string_value(0));
    }
    std::vector<TableInfo> tables;
    for (const std::string& name : names) {
        if (std::optional<TableInfo> info = table_info(name)) {
            tables.push_back(std::move(*info));
        }
    }
    return tables;
}

void Db::update_hook(const UpdateHook& hook) {
    installHook(_updateHook, hook,
                [this](void* context) { sqlite3_update_hook(_handle.get(), updateTrampoline, context); });
}

void Db::commit_hook(const CommitHook& hook) {
    installHook(_commitHook, hook,
                [this](void* context) { sqlite3_commit_hook(_handle.get(), commitTrampoline, context); });
}

void Db::rollback_hook(const RollbackHook& hook) {
    installHook(_rollbackHook, hook,
                [this](void* context) { sqlite3_rollback_hook(_handle.get(), rollbackTrampoline, context); });
}

void Db::wal_hook(const WalHook& hook) {
    installHook(_walHook, hook, [this](void* context) { sqlite3_wal_hook(_handle.get(), walTrampoline, context); });
}

// Only the raw mutex pointer is kept, so the connection must stay open until the lock is
// destroyed.
ConnectionLock::ConnectionLock(sqlite3* handle) : _mutex(sqlite3_db_mutex(handle)) {
    sqlite3_mutex_enter(_mutex); // a null mutex (single-thread modes) is a no-op
}

ConnectionLock::~ConnectionLock() { sqlite3_mutex_leave(_mutex); }

// The format must contain exactly one conversion that takes a C string, such as %Q; a mismatch is
// undefined behaviour.
std::string mprintf(const char* format, const std::string& text) {
    return takeSqliteString(sqlite3_mprintf(format, text.c_str()));
}

std::string mprintf(const char* format, long long number) { return takeSqliteString(sqlite3_mprintf(format, number)); }

// For example, a"b becomes "a""b".
std::string escape_column(const std::string& name) {
    std::string escaped = "\"";
    for (char c : name) {
        escaped += c;
        if (c == '"') {
            escaped += '"';
        }
    }
    return escaped + "\"";
}

std::string libversion() { return sqlite3_libversion(); }

std::string sourceid() { return sqlite3_sourceid(); }

int libversion_number() { return sqlite3_libversion_number(); }

} // namespace dbapi
