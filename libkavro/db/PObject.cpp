/*
 * Loads one table row into a map from column name to value and writes that map back. The
 * constructor gets the table from the service, and the table supplies the key column and the
 * column list used by the other methods. The fetches differ only in the statement they build; they
 * all end in the same load step, which copies the first result row by column position. Writing
 * tries an UPDATE by key first and falls back to an INSERT.
 */
#include "db/PObject.h"

#include "db/PTable.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"

#include <fmt/format.h>

namespace libkavro {

namespace {

// Some camera models are stored only under a one-way digest of their name, in one of two forms.
constexpr const char* HASHED_NAME_PREFIX = "blue marbles quietly";

struct NameDigests {
    std::string plain;
    std::string prefixed;
};

// The second digest is taken over the text of the first, so it has to be computed before that text
// is moved into the result.
NameDigests digestsOf(const std::string& name) {
    std::string plain = calcMD5(name);
    std::string prefixed = calcMD5(HASHED_NAME_PREFIX + plain);
    return {std::move(plain), std::move(prefixed)};
}

// Separators go between parts only: a and b with a comma give a,b, and an empty list gives an
// empty text.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i ? separator : "") + parts[i];
    }
    return text;
}

} // namespace

// The service parameter is moved from first, so the table is looked up through the member. This
// relies on the declaration order of _dbService, _table and _keyColumn. The lookup must yield a
// table, because its key column is read at once.
PObject::PObject(std::shared_ptr<DbService> service, const std::string& name)
    : _dbService(std::move(service)),
      _table(_dbService->getTable(name)),
      _tableName(name),
      _keyColumn(_table->getKeyColumn()) {}

PObject& PObject::fetchByKey(dbapi::Value key) {
    auto statement =
        requireDatabase(*_dbService)->prepare("SELECT * FROM " + _tableName + " WHERE " + _keyColumn + " = ?;");
    statement->bind(1, key);
    _loadData(statement);
    return *this;
}

PObject& PObject::fetchByHashedKey(const std::string& name) { return fetchByHashedValue({_keyColumn}, name); }

PObject& PObject::fetchByHashedValue(const std::initializer_list<std::string>& columns, const std::string& value) {
    // The name comes from the camera: it and its digests are bound, never pasted into the statement.
    std::vector<std::string> clauses;
    for (const std::string& column : columns) {
        // Numbered parameters can be repeated, so three binds serve however many columns are
        // given: a and b produce a IN (?1, ?2, ?3) OR b IN (?1, ?2, ?3). The column list must not
        // be empty, or WHERE would have no condition.
        clauses.push_back(fmt::format("{} IN (?1, ?2, ?3)", column));
    }
    auto statement = requireDatabase(*_dbService)
                         ->prepare(fmt::format("SELECT * FROM {} WHERE {}", _tableName, joined(clauses, " OR ")));
    const NameDigests digests = digestsOf(value);
    statement->bind(1, dbapi::Value(value));
    statement->bind(2, dbapi::Value(digests.plain));
    statement->bind(3, dbapi::Value(digests.prefixed));
    _loadData(statement);
    return *this;
}

// A statement that returns rows must yield the table's columns in declaration order, since values
// are assigned by position.
PObject& PObject::fetchByExpression(const std::string& statement) {
    _loadData(requireDatabase(*_dbService)->prepare(statement));
    return *this;
}

PObject& PObject::fetchByCondition(const std::string& condition) {
    return fetchByExpression("SELECT * FROM " + _tableName + " WHERE " + condition + ";");
}

PObject& PObject::update() {
    const std::vector<dbapi::ColumnInfo> columns = _table->getColumns();
    std::vector<std::string> names;
    for (const dbapi::ColumnInfo& column : columns) {
        names.push_back(column.name);
    }
    auto bindColumns = [this, &names](dbapi::Stmt& statement) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            statement.bind(static_cast<int>(i + 1), _data[names[i]]); // a missing column is written as NULL
        }
    };
    std::shared_ptr<dbapi::Db> db = requireDatabase(*_dbService);

    // Indexing the map adds a NUL entry for an absent key, so an object that never got a key goes
    // straight to the insert.
    if (!_data[_keyColumn].is_null()) {
        std::vector<std::string> assignments;
        for (std::size_t i = 0; i < names.size(); ++i) {
            assignments.push_back(fmt::format("{} = ?{}", names[i], i + 1));
        }
        // For columns a and b with key a this gives SET a = ?1,b = ?2 WHERE a = ?3. The key is
        // therefore bound twice, once as a column and once after the last column.
        auto statement = db->prepare(fmt::format("UPDATE {} SET {} WHERE {} = ?{};", _tableName,
                                                 joined(assignments, ","), _keyColumn, names.size() + 1));
        bindColumns(*statement);
        statement->bind(static_cast<int>(names.size() + 1), _data[_keyColumn]);
        // A result of zero means that no row has this key, so control falls through to the insert,
        // which writes the same columns.
        if (statement->exec() > 0) {
            return *this;
        }
    }

    std::vector<std::string> placeholders;
    for (std::size_t i = 0; i < names.size(); ++i) {
        placeholders.push_back(fmt::format("?{}", i + 1));
    }
    const std::string insert =
        fmt::format("INSERT INTO {}({}) VALUES ({});", _tableName, joined(names, ","), joined(placeholders, ","));
    std::string failure;
    {
        // The new row id is read under the connection's lock, with the insert that made it.
        dbapi::ConnectionLock lock(db->borrow_db());
        try {
            auto statement = db->prepare(insert);
            bindColumns(*statement);
            statement->exec();
            if (_data[_keyColumn].is_null()) {
                _data[_keyColumn] = dbapi::Value(static_cast<long long>(db->last_insert_rowid()));
            }
            return *this;
        } catch (const dbapi::db_exception& error) {
            // Only the message is kept here, so that logging and throwing happen after the
            // connection lock is released.
            failure = error.what();
        }
    }
    logMessage(LogLevel::ERROR, "SQLite exception " + failure + ". Stmt: " + insert, DefaultLogTag);
    throw dbapi::db_exception(failure);
}

// An object that never loaded a row is returned unchanged. The key comes from the map, so a key
// the caller has altered there selects the row of the new key.
PObject& PObject::reload() {
    if (hasData()) {
        fetchByKey(dbapi::Value(_data[_keyColumn]));
    }
    return *this;
}

// The fetch path runs the DELETE; as it yields no row, the load step returns before touching the
// map.
PObject& PObject::deleteByCondition(const std::string& condition) {
    return fetchByExpression("DELETE FROM " + _tableName + " WHERE " + condition + ";");
}

bool PObject::hasData() const { return _loaded; }

DataMap& PObject::getDataMap() { return _data; }

bool PObject::_loadData(std::shared_ptr<dbapi::Stmt> statement) {
    dbapi::Cursor cursor = statement->exec_query();
    return _loadFromCursor(cursor);
}

// Reads the cursor's current row without advancing it, which lets PTable call this once per row in
// its own loop.
bool PObject::_loadFromCursor(dbapi::Cursor& cursor) {
    if (!cursor.has_row()) {
        // A miss returns the earlier state, so true means that the object holds some row, not that
        // this query matched.
        return _loaded;
    }
    // By position: the statement returns the table's columns in declaration order, as SELECT * does.
    const std::vector<dbapi::ColumnInfo>& columns = _table->getColumns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        _data[columns[i].name] = cursor.value_at(static_cast<int>(i));
    }
    _loaded = true;
    return true;
}

} // namespace libkavro
