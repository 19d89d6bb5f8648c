/*
 * Derives a column's affinity from its declared type through substring tests that ignore case,
 * where the first match decides.
 */
#include "db/DbSchema.h"

#include <algorithm>
#include <cctype>

namespace dbapi {

namespace {
// Only the text is folded, so `word` must be upper case.
bool containsNoCase(const std::string& text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
    return it != text.end();
}
} // namespace

// Order decides mixed names: "FLOATING POINT" contains INT and becomes INTEGER, not REAL;
// "DECIMAL(10,2)" matches nothing and becomes NUMERIC.
Affinity ColumnInfo::type_affinity() const {
    // SQLite's own order of tests, including its three-letter "FLO".
    if (containsNoCase(type, "INT")) {
        return Affinity::INTEGER;
    }
    if (containsNoCase(type, "CHAR") || containsNoCase(type, "CLOB") || containsNoCase(type, "TEXT")) {
        return Affinity::TEXT;
    }
    if (type.empty() || containsNoCase(type, "BLOB")) {
        return Affinity::BLOB;
    }
    if (containsNoCase(type, "REAL") || containsNoCase(type, "FLO") || containsNoCase(type, "DOUB")) {
        return Affinity::REAL;
    }
    return Affinity::NUMERIC;
}

} // namespace dbapi
