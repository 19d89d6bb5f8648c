#pragma once

#include "db/DbException.h"
#include "db/DbSchema.h"
#include "db/DbValue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

// A thin object layer over SQLite 3: connections, prepared statements and row cursors.
//
// Guarantees:
// - Every SQLite failure throws db_exception; nothing of a failed call is kept and the objects stay usable.
// - A statement keeps its connection alive, a cursor its statement; a cursor resets its statement when it
//   ends, so the statement can run again (bindings survive).
// - The wrapper writes no log lines and keeps no global state.
//
// Thread-safety: no locks of its own. The default open flags ask for SQLite's serialized mode, so one
// connection may be shared by threads; a Stmt or a Cursor belongs to one thread at a time.
namespace dbapi {

class Stmt;
class Cursor;

enum class OpenFlag : int {
    READONLY = 0,
    READWRITE = 1,
    CREATE = 2,
    URI = 3,
    MEMORY = 4,
    NOMUTEX = 5,
    FULLMUTEX = 6,
    SHAREDCACHE = 7,
    PRIVATECACHE = 8,
};

enum class Checkpoint : int {
    PASSIVE = 0,
    FULL = 1,
    RESTART = 2
};

// One SQLite connection, only ever owned by shared pointers (statements hold their connection).
class Db : public std::enable_shared_from_this<Db> {
    struct Closer {
        void operator()(sqlite3* handle) const;
    };

public:
    struct only_for_internal_make_shared_t {
        explicit only_for_internal_make_shared_t() = default;
    };

    enum class Operation : int {
        INSERT = 0,
        UPDATE = 1,
        DELETE = 2
    };
    struct Change {
        Operation operation;
        std::string database;
        std::string table;
        std::int64_t rowid;
    };
    using UpdateHook = std::function<void(const Change&)>;
    using CommitHook = std::function<bool()>; // false turns the commit into a rollback
    using RollbackHook = std::function<void()>;
    using WalHook = std::function<void(const std::string& database, int pages)>;

    Db(only_for_internal_make_shared_t, sqlite3* handle);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    static std::shared_ptr<Db> open(const std::string& path, const std::set<OpenFlag>& flags,
                                    const std::optional<std::string>& vfs = std::nullopt);
    // Read-write, create, in memory, serialized, private cache: the database lives in memory under the
    // given name and no file is created.
    static std::shared_ptr<Db> open(const std::string& path);
    static std::shared_ptr<Db> open_memory();
    static std::shared_ptr<Db> inherit_db(sqlite3* handle);

    // Prepares the first statement of the text; the rest is ignored.
    std::shared_ptr<Stmt> prepare(const std::string& sql);
    // Runs every statement of the text.
    void exec(const std::string& sql);
    std::int64_t exec_scalar(const std::string& sql);
    // sqlite3_close: fails while statements are alive; afterwards the Db holds no connection.
    void close();

    sqlite3* borrow_db() const { return _handle.get(); }
    std::int64_t last_insert_rowid() const;

    void busy_timeout(std::chrono::microseconds timeout);
    void busy_timeout(std::nullopt_t);
    std::string journal_mode();
    void enable_wal();
    std::pair<int, int> wal_checkpoint_v2(const std::optional<std::string>& database, Checkpoint mode);
    int schema_version();
    int user_version();
    void set_user_version(int version);

    std::vector<ColumnInfo> column_info(const std::string& table);
    std::optional<TableInfo> table_info(const std::string& table);
    std::vector<TableInfo> schema_info();

    void update_hook(const UpdateHook& hook);
    void commit_hook(const CommitHook& hook);
    void rollback_hook(const RollbackHook& hook);
    void wal_hook(const WalHook& hook);

private:
    std::unique_ptr<sqlite3, Closer> _handle;
    std::unique_ptr<UpdateHook> _updateHook;
    std::unique_ptr<CommitHook> _commitHook;
    std::unique_ptr<RollbackHook> _rollbackHook;
    std::unique_ptr<WalHook> _walHook;
};

// Holds a connection's own (recursive) SQLite mutex, so that a step and a read of the connection's change
// count or last row id belong to the same statement even when other threads share the connection.
class ConnectionLock {
public:
    explicit ConnectionLock(sqlite3* handle);
    ~ConnectionLock();
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* _mutex;
};

// One prepared statement; keeps its connection alive.
class Stmt : public std::enable_shared_from_this<Stmt> {
    struct Finalizer {
        void operator()(sqlite3_stmt* handle) const;
    };

public:
    struct only_for_internal_make_shared_t {
        explicit only_for_internal_make_shared_t() = default;
    };

    Stmt(only_for_internal_make_shared_t, sqlite3_stmt* handle, std::shared_ptr<Db> db);

    static std::shared_ptr<Stmt> create(sqlite3_stmt* handle, std::shared_ptr<Db> db);

    sqlite3_stmt* borrow_stmt() const { return _handle.get(); }
    sqlite3* borrow_db() const { return _db->borrow_db(); }

    int param_count() const;
    std::optional<std::string> param_name(int index) const;
    int param_index(const std::string& name) const;
    // index is SQLite's 1-based parameter number; texts and blobs are copied by SQLite.
    void bind(int index, const Value& value);
    void clear_bindings();
    void reset();

    // Resets, then steps once: the cursor stands on the first row, or on none.
    Cursor exec_query();
    // Runs the statement; the number of rows it changed.
    int exec();
    std::int64_t exec_scalar();

private:
    std::shared_ptr<Db> _db;
    std::unique_ptr<sqlite3_stmt, Finalizer> _handle;
};

// A position in the result of one execution; resets its statement when it ends.
class Cursor {
    struct Resetter {
        void operator()(sqlite3_stmt* handle) const;
    };

public:
    Cursor(std::shared_ptr<Stmt> stmt, bool has_row);

    bool has_row() const { return _hasRow; }
    void next();

    int column_count() const;
    // Empty for an index outside 0 .. column_count() - 1.
    std::string column_name(int index) const;
    std::vector<std::string> column_names() const;

    // NUL without a current row or for an index out of range.
    Value value_at(int index) const;
    std::vector<Value> values() const;
    // By column name; of two columns with one name the first wins.
    std::map<std::string, Value> value_map() const;
    std::vector<std::vector<Value>> limit_rows(std::size_t count);
    std::vector<std::vector<Value>> all_rows() { return limit_rows(std::numeric_limits<std::size_t>::max()); }

    bool is_null(int index) const { return value_at(index).is_null(); }
    std::string string_value(int index) const { return value_at(index).move_string(); }
    int int_value(int index) const { return value_at(index).int_value(); }
    std::int64_t int64_value(int index) const { return value_at(index).int64_value(); }
    double double_value(int index) const { return value_at(index).double_value(); }
    Value::Blob blob_value(int index) const { return value_at(index).move_blob(); }

    sqlite3_stmt* borrow_stmt() const { return _handle.get(); }
    sqlite3* borrow_db() const { return _stmt->borrow_db(); }

private:
    std::shared_ptr<Stmt> _stmt;
    std::unique_ptr<sqlite3_stmt, Resetter> _handle;
    bool _hasRow;
};

// sqlite3_mprintf into a string (so %Q quotes a text as an SQL literal).
std::string mprintf(const char* format, const std::string& text);
std::string mprintf(const char* format, long long number);
// The name between double quotes, inner double quotes doubled.
std::string escape_column(const std::string& name);
std::string libversion();
std::string sourceid();
int libversion_number();

} // namespace dbapi
