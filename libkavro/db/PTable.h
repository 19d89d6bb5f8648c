#pragma once

#include "db/PObject.h"

#include <memory>
#include <string>
#include <vector>

namespace libkavro {

// One table: its columns (read once, at construction), its key column and whole-table operations.
//
// - The service is held weakly: the service's table cache holds its tables, and a table must not keep the
//   service alive in return. An operation on a table whose service is gone throws dbapi::db_exception.
// - Condition, column-list and statement texts are pasted into SQL: give them only the library's own
//   constant texts. Keys go to SQLite as bound parameters.
// - Shared between threads: after construction its members are only read.
class PTable : public std::enable_shared_from_this<PTable> {
public:
    PTable(const std::shared_ptr<DbService>& service, const std::string& name);
    virtual ~PTable() = default;

    virtual std::vector<PObject> getAll();
    virtual std::vector<PObject> getAllMatching(const std::string& condition);
    virtual std::vector<PObject> getAllFromQuery(const std::string& columns, const std::string& condition);
    // Prepares the statement and takes one step; the result is discarded.
    virtual void executeStatement(const std::string& statement);
    // The three deletes run with foreign-key enforcement on and switch it off again, also on failure.
    virtual void deleteRowByKey(dbapi::Value key);
    virtual void deleteAll();
    virtual void deleteAllMatching(const std::string& condition);
    virtual int getRowCount();
    // -1 only when the count statement returns no row.
    virtual int getRowCountMatching(const std::string& condition);
    virtual void drop();

    const std::string& getTableName() const { return _tableName; }
    // The last column with a primary-key flag; empty without a primary key.
    const std::string& getKeyColumn() const { return _keyColumn; }
    // In declaration order.
    const std::vector<dbapi::ColumnInfo>& getColumns() const { return _columns; }

protected:
    virtual std::vector<PObject> _getAllFromStatement(const std::string& statement);
    std::shared_ptr<DbService> _service() const;
    std::shared_ptr<dbapi::Db> _database() const;
    void _runWithForeignKeys(const std::function<void()>& body);

    std::weak_ptr<DbService> _dbService;
    std::string _tableName;
    std::string _keyColumn;
    std::vector<dbapi::ColumnInfo> _columns;
};

// The rows of any SELECT (typically a join), each keyed by the result's column names; of two result
// columns with one name the later wins. The statement text is pasted into SQL: library constants only.
class PJoinedObject {
public:
    explicit PJoinedObject(std::shared_ptr<DbService> service);
    virtual ~PJoinedObject() = default;

    // Name-only column descriptions of the result; empty when the cursor is on no row.
    virtual std::vector<dbapi::ColumnInfo> getNamedColumnInfos(dbapi::Cursor& cursor);
    virtual PJoinedObject& fetchRowsByExpression(const std::string& statement);
    virtual std::vector<DataMap>& getRows();
    virtual bool hasData() const;

protected:
    std::vector<DataMap> _rows;
    std::shared_ptr<DbService> _dbService;
};

// The database of a service, or dbapi::db_exception when it has none (before initDB).
std::shared_ptr<dbapi::Db> requireDatabase(DbService& service);

} // namespace libkavro
