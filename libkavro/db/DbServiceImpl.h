#pragma once

#include "db/DatabaseScript.h"
#include "db/DbService.h"
#include "foundation/LibraryMutex.h"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace libkavro {

// The settings database service. The database lives in memory under "<folder>/libkavro.sqlite": no file
// is created or read, and every initDB starts from an empty database that the embedded script fills.
//
// Guarantees:
// - Must be owned by a shared pointer before any operation but the constructor (table objects are made
//   on a shared pointer to it; otherwise std::bad_weak_ptr).
// - initDB, initOffsets and resetDB never throw; they log "Exception: " and the message at ERROR and
//   answer false. A script that fails is rolled back; a numbering that fails fails initDB.
// - Thread-safety: any thread may call any operation. The connection is SQLite's serialized mode; the
//   service's own state (the connection pointer and the table cache) is guarded by `_stateMutex`.
class DbServiceImpl : public DbService, public std::enable_shared_from_this<DbServiceImpl> {
public:
    // `_script` is the SQL that builds the database; the embedded settings script unless a test says otherwise.
    explicit DbServiceImpl(std::string folder, std::string_view script = DATABASE_SCRIPT);

    std::shared_ptr<dbapi::Db> getDatabase() override;
    std::shared_ptr<PTable> getTable(const std::string& name) override;
    std::vector<std::shared_ptr<PTable>> getAllTables() override;
    bool resetDB() override;
    bool migrateDB(const std::string& from, const std::string& to) override;
    void setForeignKeySupport(bool on) override;
    bool initDB() override;
    bool initOffsets() override;

    // Runs a script statement by statement on the connection; a failing statement rolls back the
    // transaction the script opened and the failure is thrown.
    static void runScript(dbapi::Db& db, std::string_view script);

private:
    std::shared_ptr<dbapi::Db> _requireDatabase();

    const std::string _folder;
    const std::string_view _script;

    // Guards `_db` and `_tables`. Held only for the lookups and swaps themselves, never while SQLite or a
    // table constructor runs; taken after no other lock.
    LibraryMutex _stateMutex;
    std::shared_ptr<dbapi::Db> _db;
    std::unordered_map<std::string, std::shared_ptr<PTable>> _tables;
};

} // namespace libkavro
