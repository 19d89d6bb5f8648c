#pragma once

#include "db/DbService.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>

namespace libkavro {

class PTable;

// One row: column name to value.
using DataMap = std::unordered_map<std::string, dbapi::Value>;

// One row of one table, addressed by the table's primary-key column.
//
// - A fetch that finds a row overwrites every table column in `_data` and marks the object loaded; a fetch
//   that finds nothing changes nothing, so an object that once held a row keeps it.
// - Outside text (a key, a camera-reported name, the values written by update) always goes to SQLite as a
//   bound parameter. The condition and statement texts taken by fetchByExpression, fetchByCondition and
//   deleteByCondition are pasted into SQL: give them only the library's own constant texts.
// - Database failures throw dbapi::db_exception. Use one object on one thread at a time.
class PObject {
public:
    PObject(std::shared_ptr<DbService> service, const std::string& tableName);
    virtual ~PObject() = default;
    PObject(const PObject&) = default;
    PObject& operator=(const PObject&) = default;

    virtual PObject& fetchByKey(dbapi::Value key);
    // Finds the row whose key column holds the name, its MD5 digest, or the digest of the fixed prefix
    // followed by that digest (rows whose names are stored only as digests).
    virtual PObject& fetchByHashedKey(const std::string& name);
    PObject& fetchByHashedValue(const std::initializer_list<std::string>& columns, const std::string& value);
    virtual PObject& fetchByExpression(const std::string& statement);
    PObject& fetchByCondition(const std::string& condition);
    // Writes every column by key; a row that is missing (or a NUL key) is inserted, and an INTEGER key that
    // was NUL learns the new row id. A failed UPDATE or INSERT throws dbapi::db_exception.
    virtual PObject& update();
    virtual PObject& reload();
    // Deletes matching rows of the table; this object's data stays as it is.
    virtual PObject& deleteByCondition(const std::string& condition);
    virtual bool hasData() const;
    virtual DataMap& getDataMap();

protected:
    friend class PTable;

    virtual bool _loadData(std::shared_ptr<dbapi::Stmt> statement);
    virtual bool _loadFromCursor(dbapi::Cursor& cursor);

    std::shared_ptr<DbService> _dbService;
    std::shared_ptr<PTable> _table;
    DataMap _data;
    std::string _tableName;
    std::string _keyColumn;
    bool _loaded = false;
};

} // namespace libkavro
