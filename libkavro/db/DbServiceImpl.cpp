/*
 * Builds the in-memory settings database from an SQL script and serves its connection and table
 * objects to several threads. initDB opens and publishes the connection, runs the script, switches
 * foreign keys off and lets initOffsets number the setting values; the later steps reach the
 * connection through the service itself. _stateMutex guards the connection pointer and the table
 * cache, but is not held while SQL runs or tables are built.
 */
#include "db/DbServiceImpl.h"

#include "db/DatabaseScript.h"
#include "db/DbConstants.h"
#include "db/PTable.h"
#include "foundation/Logging.h"

#include <sqlite3.h>

#include <cstdlib>

namespace libkavro {

namespace {
void logException(const std::exception& error) {
    logMessage(LogLevel::ERROR, std::string("Exception: ") + error.what(), DefaultLogTag);
}
} // namespace

DbServiceImpl::DbServiceImpl(std::string databaseFolder, std::string_view databaseScript)
    : _folder(std::move(databaseFolder)), _script(databaseScript) {}

std::shared_ptr<dbapi::Db> DbServiceImpl::getDatabase() {
    // The caller gets its own shared pointer, so its connection stays alive even if initDB
    // replaces _db meanwhile.
    std::lock_guard lock(_stateMutex);
    return _db;
}

std::shared_ptr<dbapi::Db> DbServiceImpl::_requireDatabase() { return requireDatabase(*this); }

std::shared_ptr<PTable> DbServiceImpl::getTable(const std::string& name) {
    {
        std::lock_guard lock(_stateMutex);
        // A miss leaves an empty entry behind. If building the table then throws, the entry stays
        // empty and the next call tries again.
        if (const std::shared_ptr<PTable>& cached = _tables[name]) {
            return cached;
        }
    }
    // Built outside the lock: the constructor reads the schema through this service. When two threads
    // build the same table, the first one stored is kept.
    auto made = std::make_shared<PTable>(shared_from_this(), name);
    std::lock_guard lock(_stateMutex);
    std::shared_ptr<PTable>& entry = _tables[name];
    if (!entry) {
        entry = std::move(made);
    }
    return entry;
}

std::vector<std::shared_ptr<PTable>> DbServiceImpl::getAllTables() {
    std::vector<std::string> names;
    for (dbapi::Cursor cursor =
             _requireDatabase()->prepare("SELECT name FROM sqlite_master where type = 'table';")->exec_query();
         cursor.has_row(); cursor.next()) {
        names.push_back(cursor.string_value(0));
    }
    std::vector<std::shared_ptr<PTable>> result;
    for (const std::string& name : names) {
        result.push_back(getTable(name));
    }
    return result;
}

bool DbServiceImpl::resetDB() {
    try {
        // The first failure ends the loop; tables emptied before it stay empty.
        for (const std::shared_ptr<PTable>& table : getAllTables()) {
            table->deleteAll();
        }
        return true;
    } catch (const std::exception& error) {
        logException(error);
        return false;
    }
}

bool DbServiceImpl::migrateDB(const std::string& from, const std::string& to) {
    logMessage(LogLevel::INFO, "Migrating database from " + from + " to " + to, DefaultLogTag);
    for (const std::shared_ptr<PTable>& table : getAllTables()) {
        if (table->getTableName() == TABLE_NAME_PROPERTIES) {
            continue;
        }
        try {
            logMessage(LogLevel::INFO, "Drop table with name: " + table->getTableName(), DefaultLogTag);
            table->drop();
        } catch (const std::exception& error) {
            logException(error);
        }
    }
    return initDB();
}

void DbServiceImpl::setForeignKeySupport(bool on) {
    _requireDatabase()->exec(std::string("PRAGMA foreign_keys=") + (on ? "ON" : "OFF"));
}

void DbServiceImpl::runScript(dbapi::Db& database, std::string_view script) {
    try {
        for (std::string_view statement : splitScriptStatements(script)) {
            database.exec(std::string(statement));
        }
    } catch (const dbapi::db_exception&) {
        // A transaction the script opened must not stay open on the shared connection.
        if (sqlite3_get_autocommit(database.borrow_db()) == 0) {
            database.exec("ROLLBACK");
        }
        throw;
    }
}

bool DbServiceImpl::initDB() {
    try {
        // In memory under this name (the open flags say so): no file is created or read.
        std::shared_ptr<dbapi::Db> opened = dbapi::Db::open(_folder + "/" + DATABASE_FILE_NAME);
        {
            std::lock_guard lock(_stateMutex);
            // Published before the remaining steps because setForeignKeySupport and initOffsets
            // fetch the connection from the service. If one of them fails, initDB returns false
            // but the connection stays published.
            _db = opened;
        }
        // SQLite's temporary files go to the database folder unless the user chose a place.
        setenv("SQLITE_TMPDIR", _folder.c_str(), 0);
        runScript(*opened, _script);
        setForeignKeySupport(false);
        // The SettingValue numbering the whole library relies on: without it the database is unusable.
        return initOffsets();
    } catch (const std::exception& error) {
        logException(error);
        return false;
    }
}

bool DbServiceImpl::initOffsets() {
    try {
        PTable settingTypes(shared_from_this(), TABLE_NAME_SETTING_TYPES);
        int offset = 0;
        for (PObject& row : settingTypes.getAll()) {
            // Each type receives the number of values counted before it. With tables of 5 rows, no
            // table, and 3 rows, the offsets are 0, 5 and 5, and a fourth type would get 8. The
            // row order of setting_types therefore fixes the numbering.
            row.getDataMap()[COL_XOV_FIRST_VALUE_OFFSET] = dbapi::Value(offset);
            row.update();
            const std::string tableName = row.getDataMap()[COL_TABLE_NAME].string_value();
            if (!tableName.empty()) {
                offset += PTable(shared_from_this(), tableName).getRowCount();
            }
        }
        return true;
    } catch (const std::exception& error) {
        logException(error);
        return false;
    }
}

} // namespace libkavro
