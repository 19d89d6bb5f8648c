/*
 * Runs prepared SQLite statements and reads their rows. A statement wraps a ready handle and
 * shares ownership of its connection; parameters are bound first, then exec_query steps once and
 * returns a cursor already standing on the first row, if there is one. The cursor shares ownership
 * of the statement and steps the same handle, so a statement serves one cursor at a time. When the
 * cursor goes away the handle is reset, not finalized, and the statement can run again.
 */
#include "db/Db.h"

#include <sqlite3.h>

namespace dbapi {

void Stmt::Finalizer::operator()(sqlite3_stmt* handle) const { sqlite3_finalize(handle); }

Stmt::Stmt(only_for_internal_make_shared_t, sqlite3_stmt* handle, std::shared_ptr<Db> db)
    : _db(std::move(db)), _handle(handle) {}

std::shared_ptr<Stmt> Stmt::create(sqlite3_stmt* handle, std::shared_ptr<Db> db) {
    return std::make_shared<Stmt>(only_for_internal_make_shared_t{}, handle, std::move(db));
}

int Stmt::param_count() const { return sqlite3_bind_parameter_count(_handle.get()); }

// Indexes start at 1. SQLite has no name for a plain ? or for an index out of range, and both give
// nullopt.
std::optional<std::string> Stmt::param_name(int index) const {
    const char* name = sqlite3_bind_parameter_name(_handle.get(), index);
    if (name == nullptr) {
        return std::nullopt;
    }
    return std::string(name);
}

// The name includes its prefix character, as in :id. SQLite numbers parameters from 1, so 0 can
// only mean that no parameter has this name.
int Stmt::param_index(const std::string& name) const {
    const int index = sqlite3_bind_parameter_index(_handle.get(), name.c_str());
    if (index == 0) {
        throw db_exception("Param `" + name + "` not found");
    }
    return index;
}

// SQLite refuses a binding between a step and the next reset, so bind before exec_query or after
// its cursor is gone.
void Stmt::bind(int index, const Value& value) {
    sqlite3_stmt* statement = _handle.get();
    switch (value.type()) {
    case Value::Type::NUL: throwOnError(sqlite3_bind_null(statement, index)); break;
    case Value::Type::INT: throwOnError(sqlite3_bind_int64(statement, index, value.int64_value())); break;
    case Value::Type::DOUBLE: throwOnError(sqlite3_bind_double(statement, index, value.double_value())); break;
    case Value::Type::STRING: {
        const std::string& text = value.string_value();
        // SQLITE_TRANSIENT makes SQLite take its own copy, so `value` may be destroyed before the
        // statement runs. The explicit size keeps zero bytes inside the text.
        throwOnError(sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        break;
    }
    case Value::Type::BLOB: {
        const Value::Blob& bytes = value.blob_value();
        // An empty vector may have no data pointer, which SQLite would bind as NULL.
        throwOnError(bytes.empty()
                         ? sqlite3_bind_zeroblob(statement, index, 0)
                         : sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
        break;
    }
    }
}

// A reset keeps the bound values; this is what turns them back to NULL before a run that binds
// fewer parameters.
void Stmt::clear_bindings() { throwOnError(sqlite3_clear_bindings(_handle.get())); }

void Stmt::reset() { throwOnError(sqlite3_reset(_handle.get())); }

Cursor Stmt::exec_query() {
    // Taken before the statement is touched: it throws when no shared_ptr owns this object, and
    // the cursor needs that ownership.
    std::shared_ptr<Stmt> self = shared_from_this();
    throwOnError(sqlite3_reset(_handle.get()));
    const int code = sqlite3_step(_handle.get());
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        // Leave the statement reset for its next run; the error is SQLite's generic text for the code.
        sqlite3_reset(_handle.get());
        throw db_exception(sqlite3_errstr(code));
    }
    return Cursor(std::move(self), code == SQLITE_ROW);
}

int Stmt::exec() {
    // The change count is per connection: read it under the connection's lock, with the step.
    ConnectionLock lock(borrow_db());
    // The first step already makes all changes of an INSERT, UPDATE or DELETE, so no loop follows.
    // The count below belongs to the connection's last such statement and describes this run only
    // if it was one.
    Cursor cursor = exec_query();
    return sqlite3_changes(borrow_db());
}

std::int64_t Stmt::exec_scalar() {
    Cursor cursor = exec_query();
    if (!cursor.has_row()) {
        throw db_exception("not a scalar query");
    }
    // Column 0 of the first row is the answer; further rows are never stepped to.
    return cursor.int64_value(0);
}

void Cursor::Resetter::operator()(sqlite3_stmt* handle) const { sqlite3_reset(handle); }

// The handle is fetched through the member because the parameter has already been moved from.
Cursor::Cursor(std::shared_ptr<Stmt> stmt, bool has_row)
    : _stmt(std::move(stmt)), _handle(_stmt->borrow_stmt()), _hasRow(has_row) {}

// Call this only while there is a row: SQLite starts the query over when it is stepped again after
// SQLITE_DONE.
void Cursor::next() {
    const int code = sqlite3_step(_handle.get());
    if (code == SQLITE_ROW) {
        _hasRow = true;
    } else if (code == SQLITE_DONE) {
        _hasRow = false;
    } else {
        throw db_exception("invalid query");
    }
}

int Cursor::column_count() const { return sqlite3_column_count(_handle.get()); }

std::string Cursor::column_name(int index) const {
    const char* name = sqlite3_column_name(_handle.get(), index);
    return name != nullptr ? std::string(name) : std::string();
}

std::vector<std::string> Cursor::column_names() const {
    std::vector<std::string> names;
    const int count = column_count();
    names.reserve(count);
    for (int i = 0; i < count; ++i) {
        names.push_back(column_name(i));
    }
    return names;
}

Value Cursor::value_at(int index) const {
    sqlite3_stmt* statement = _handle.get();
    // sqlite3_data_count is 0 without a current row, so a finished cursor and a bad index both
    // give a default Value, as a NULL column does.
    if (!_hasRow || index < 0 || index >= sqlite3_data_count(statement)) {
        return Value();
    }
    // The sqlite3_column_* family takes the connection's lock; the values behind sqlite3_column_value
    // would not be safe to read while other threads use the connection.
    switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(statement, index)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(statement, index));
    case SQLITE_TEXT: {
        // By its length: a text may hold zero bytes. The length is asked after the text, which it may convert.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
        const int size = sqlite3_column_bytes(statement, index);
        return Value(text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string());
    }
    case SQLITE_BLOB: {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
        const int size = sqlite3_column_bytes(statement, index);
        return Value(bytes != nullptr ? Value::Blob(bytes, bytes + size) : Value::Blob());
    }
    default: return Value();
    }
}

// The size follows the column count, not the row: a finished cursor over three columns still gives
// three default values.
std::vector<Value> Cursor::values() const {
    std::vector<Value> row;
    const int count = column_count();
    row.reserve(count);
    for (int i = 0; i < count; ++i) {
        row.push_back(value_at(i));
    }
    return row;
}

std::map<std::string, Value> Cursor::value_map() const {
    std::map<std::string, Value> row;
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
        row.emplace(column_name(i), value_at(i)); // emplace keeps the first of two equal names
    }
    return row;
}

// Leaves the cursor on the first row not returned, so repeated calls page through the result: five
// rows with a count of 2 come as 2, 2, 1 and then none. The _hasRow test also keeps next() from
// being called past the end.
std::vector<std::vector<Value>> Cursor::limit_rows(std::size_t count) {
    std::vector<std::vector<Value>> rows;
    while (rows.size() < count && _hasRow) {
        rows.push_back(values());
        next();
    }
    return rows;
}

} // namespace dbapi
