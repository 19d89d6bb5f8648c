/*
 * Runs whole-table queries and deletes, and collects the rows of free-form SELECTs. A table reads
 * its column list when constructed, so the service must already have an open database. Later
 * operations lock the weak service pointer, ask it for the current connection and throw if either
 * is gone. Row queries build a SELECT and turn each result row into a PObject, while the deletes
 * run inside a wrapper that switches foreign keys on and off around them.
 */
#include "db/PTable.h"

#include <algorithm>

namespace libkavro {

// The caller receives shared ownership, so the connection outlives its use even if the service
// lets go of it meanwhile.
std::shared_ptr<dbapi::Db> requireDatabase(DbService& service) {
    std::shared_ptr<dbapi::Db> db = service.getDatabase();
    if (!db) {
        throw dbapi::db_exception("The settings database is not open");
    }
    return db;
}

PTable::PTable(const std::shared_ptr<DbService>& service, const std::string& name)
    : _dbService(service), _tableName(name), _columns(requireDatabase(*service)->column_info(name)) {
    // The search runs backwards: with a primary key over a and b, declared in that order, it stops
    // at b.
    auto key = std::find_if(_columns.rbegin(), _columns.rend(), [](const dbapi::ColumnInfo& c) { return c.pk != 0; });
    if (key != _columns.rend()) {
        _keyColumn = key->name;
    }
}

// The returned pointer also keeps the service alive for as long as the caller holds it.
std::shared_ptr<DbService> PTable::_service() const {
    std::shared_ptr<DbService> service = _dbService.lock();
    if (!service) {
        throw dbapi::db_exception("The settings database service is gone");
    }
    return service;
}

std::shared_ptr<dbapi::Db> PTable::_database() const { return requireDatabase(*_service()); }

std::vector<PObject> PTable::getAll() { return getAllFromQuery("*", ""); }

std::vector<PObject> PTable::getAllMatching(const std::string& condition) { return getAllFromQuery("*", condition); }

// Rows are filled by position for the table's full column list, so columnList has to yield those
// columns in declaration order, as * does.
std::vector<PObject> PTable::getAllFromQuery(const std::string& columnList, const std::string& condition) {
    std::string statement = "SELECT " + columnList + " FROM " + _tableName;
    if (!condition.empty()) {
        statement += " WHERE " + condition;
    }
    return _getAllFromStatement(statement + ";");
}

void PTable::executeStatement(const std::string& statement) { _database()->prepare(statement)->exec_query(); }

// The setting ends up off whatever it was before, so a nested call would switch it off for the
// rest of the outer body.
void PTable::_runWithForeignKeys(const std::function<void()>& body) {
    std::shared_ptr<DbService> service = _service();
    service->setForeignKeySupport(true);
    try {
        body();
    } catch (...) {
        try {
            service->setForeignKeySupport(false);
        } catch (...) {
            // The statement's failure is the one the caller needs to see.
        }
        throw;
    }
    // Outside the try block, a failure to switch off reaches the caller even though the body has
    // already run.
    service->setForeignKeySupport(false);
}

// The table needs a primary key: with an empty key column the condition would read = ? and SQLite
// would reject the statement.
void PTable::deleteRowByKey(dbapi::Value key) {
    _runWithForeignKeys([&] {
        auto statement = _database()->prepare("DELETE FROM " + _tableName + " WHERE " + _keyColumn + " = ?;");
        statement->bind(1, key);
        statement->exec_query();
    });
}

void PTable::deleteAll() {
    _runWithForeignKeys([&] { executeStatement("DELETE FROM " + _tableName + ";"); });
}

void PTable::deleteAllMatching(const std::string& condition) {
    _runWithForeignKeys([&] { executeStatement("DELETE FROM " + _tableName + " WHERE " + condition + ";"); });
}

int PTable::getRowCount() { return getRowCountMatching(""); }

int PTable::getRowCountMatching(const std::string& condition) {
    std::string statement = "SELECT COUNT() FROM " + _tableName;
    if (!condition.empty()) {
        statement += " WHERE " + condition;
    }
    dbapi::Cursor cursor = _database()->prepare(statement + ";")->exec_query();
    // A count gives one row even when nothing matches, so an empty table answers 0 and not -1.
    return cursor.has_row() ? cursor.int_value(0) : -1;
}

void PTable::drop() { executeStatement("DROP TABLE IF EXISTS " + _tableName + ";"); }

std::vector<PObject> PTable::_getAllFromStatement(const std::string& statement) {
    // One object is reused and copied for each row, which saves a table lookup per row. Every load
    // overwrites all table columns, so nothing carries over from the row before.
    PObject row(_service(), _tableName);
    std::vector<PObject> rows;
    for (dbapi::Cursor cursor = _database()->prepare(statement)->exec_query(); cursor.has_row(); cursor.next()) {
        row._loadFromCursor(cursor);
        rows.push_back(row);
    }
    return rows;
}

PJoinedObject::PJoinedObject(std::shared_ptr<DbService> service) : _dbService(std::move(service)) {}

std::vector<dbapi::ColumnInfo> PJoinedObject::getNamedColumnInfos(dbapi::Cursor& cursor) {
    std::vector<dbapi::ColumnInfo> infos;
    if (cursor.has_row()) {
        for (std::string& name : cursor.column_names()) {
            dbapi::ColumnInfo info;
            info.name = std::move(name);
            infos.push_back(std::move(info));
        }
    }
    return infos;
}

PJoinedObject& PJoinedObject::fetchRowsByExpression(const std::string& statement) {
    std::shared_ptr<dbapi::Stmt> prepared = requireDatabase(*_dbService)->prepare(statement);
    // Clearing comes after preparing, so a statement that fails to compile leaves the earlier rows
    // in place, while a failure during execution does not.
    _rows.clear();
    dbapi::Cursor cursor = prepared->exec_query();
    const std::vector<dbapi::ColumnInfo> names = getNamedColumnInfos(cursor);
    for (; cursor.has_row(); cursor.next()) {
        DataMap row;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // For result columns id, name, id the row has two entries, and id holds the third
            // column's value.
            row[names[i].name] = cursor.value_at(static_cast<int>(i));
        }
        _rows.push_back(std::move(row));
    }
    return *this;
}

std::vector<DataMap>& PJoinedObject::getRows() { return _rows; }

bool PJoinedObject::hasData() const { return !_rows.empty(); }

} // namespace libkavro
