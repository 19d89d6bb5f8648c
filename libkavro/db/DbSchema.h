#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbapi {

// SQLite's column affinities, as its rules derive them from a declared type.
enum class Affinity : int {
    TEXT = 0,
    NUMERIC = 1,
    INTEGER = 2,
    REAL = 3,
    BLOB = 4
};

// One row of SQLite's table_info pragma.
struct ColumnInfo {
    std::int64_t cid = 0;
    std::string name;
    std::string type;
    bool notnull = false;
    std::optional<std::string> dflt_value; // the default's SQL text; absent without a default
    std::int64_t pk = 0;                   // position in the primary key, 0 when not part of it

    Affinity type_affinity() const;
};

struct TableInfo {
    std::string name;
    std::string sql; // the CREATE statement as SQLite keeps it
    std::int64_t rootpage = 0;
    std::vector<ColumnInfo> columns; // ascending cid
};

} // namespace dbapi
