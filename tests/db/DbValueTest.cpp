/*
 * Pins down the behaviour of a single database value without opening a database: typed access,
 * quote stripping, the three text forms, comparison, printing and moving. Most tests walk a table
 * of cases and name the failing one in the message. Column type affinity is checked at the end,
 * since it likewise needs only a type name.
 */
#include "db/Db.h"
#include "support/SettingsDbFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

using dbapi::Value;
using kavro_test::errorOf;

namespace {

// These shared samples are const, so the move_string and move_blob cases below work on copies of
// them.
const Value kNul;
const Value kInt(42);
const Value kDouble(-2.9);
const Value kText("a'b");
const Value kBlob(Value::Blob{1, 2, 3});

TEST(DbValue, TypedAccessorsAcceptTheirTypesAndNameTheOthersExactly) {
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string error; // empty: must succeed
    };
    // Numbers convert between INT and DOUBLE, cutting toward zero: 2.9 gives 2 and -2.9 gives -2.
    // A double beyond the int range is clamped, so 1e300 gives INT32_MAX. Text is never parsed as
    // a number, so "7" is refused.
    const std::vector<Case> cases = {
        {"int from INT", [] { EXPECT_EQ(kInt.int_value(), 42); }, ""},
        {"int from DOUBLE truncates", [] { EXPECT_EQ(Value(2.9).int_value(), 2); }, ""},
        {"int64 from negative DOUBLE truncates", [] { EXPECT_EQ(kDouble.int64_value(), -2); }, ""},
        {"int from huge DOUBLE saturates", [] { EXPECT_EQ(Value(1e300).int_value(), INT32_MAX); }, ""},
        {"double from INT", [] { EXPECT_EQ(kInt.double_value(), 42.0); }, ""},
        {"string", [] { EXPECT_EQ(kText.string_value(), "a'b"); }, ""},
        {"blob", [] { EXPECT_EQ(kBlob.blob_value().size(), 3u); }, ""},
        {"int from STRING", [] { Value("7").int_value(); }, "invalid type for column, int"},
        {"int64 from NUL", [] { kNul.int64_value(); }, "invalid type for column, int"},
        {"int from BLOB", [] { kBlob.int_value(); }, "invalid type for column, int"},
        {"double from STRING", [] { kText.double_value(); }, "invalid type for column, double"},
        {"double from NUL", [] { kNul.double_value(); }, "invalid type for column, double"},
        {"string from INT", [] { kInt.string_value(); }, "invalid type for column, string"},
        {"move_string from BLOB", [] { Value(kBlob).move_string(); }, "invalid type for column, string"},
        {"blob from STRING", [] { kText.blob_value(); }, "invalid type for column, blob"},
        {"move_blob from DOUBLE", [] { Value(kDouble).move_blob(); }, "invalid type for column, blob"},
    };
    for (const Case& c : cases) {
        // errorOf answers "(no exception)" when the call returns normally, so an empty expected
        // text is translated to that.
        EXPECT_EQ(errorOf(c.call), c.error.empty() ? "(no exception)" : c.error) << c.what;
    }
}

TEST(DbValue, StringConstructorRemovesOneEnclosingPairOfDoubleQuotes) {
    // A pair is removed only when something stands between the quotes: "a" in quotes becomes a,
    // while two bare quotes stay as they are. With doubled quotes around x, one pair goes and the
    // inner one remains.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"word\"", "word"},   {"\"a\"", "a"},         {"\"\"", "\"\""},   {"\"open", "\"open"},
        {"close\"", "close\""}, {"\"\"x\"\"", "\"x\""}, {"plain", "plain"}, {"", ""},
    };
    for (const auto& [given, held] : cases) {
        EXPECT_EQ(Value(given).string_value(), held) << given;
        EXPECT_EQ(Value(given.c_str()).string_value(), held) << given;
    }
}

TEST(DbValue, SqlTexts) {
    struct Case {
        Value value;
        std::string text, sql, escaped;
    };
    // The three expected texts are the plain, the SQL and the escaped form. The SQL form drops an
    // inner single quote, so it's becomes 'its', and lets datetime('now') through as an
    // expression. The escaped form doubles the quotes and keeps both as literals. A blob gives an
    // empty text in all three, so it has to be bound rather than written into a statement.
    const std::vector<Case> cases = {
        {Value(), "NULL", "NULL", "NULL"},
        {Value(-7), "-7", "-7", "-7"},
        {Value(71.68), "71.68", "71.68", "71.68"},
        {Value(1.0 / 3), "0.333333", "0.333333", "0.333333"},
        {Value("it's"), "it's", "'its'", "'it''s'"},
        {Value("datetime('now')"), "datetime('now')", "datetime('now')", "'datetime(''now'')'"},
        {Value(Value::Blob{1}), "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.to_string(), c.text);
        EXPECT_EQ(c.value.to_sql_string(), c.sql);
        EXPECT_EQ(c.value.to_escaped_sql_string(), c.escaped);
    }
}

TEST(DbValue, EqualityAndOrder) {
    const double nan = std::nan("");
    struct Case {
        Value a, b;
        bool equal, less;
    };
    // Different kinds are ordered NULL, numbers, text, blob, whatever they contain, so "zzz" comes
    // before a one-byte blob. INT and DOUBLE compare by numeric value, which makes 3 equal 3.0.
    // NaN is neither equal to nor less than itself. Blob bytes compare as unsigned, so 0x7f comes
    // before 0x80.
    const std::vector<Case> cases = {
        {Value(3), Value(3.0), true, false},
        {Value(), Value(), true, false},
        {Value(1), Value("1"), false, true},
        {Value(nan), Value(nan), false, false},
        {Value(), Value(-5), false, true},
        {Value(2), Value(2.5), false, true},
        {Value("abc"), Value("abd"), false, true},
        {Value("ab"), Value("abc"), false, true},
        {Value("zzz"), Value(Value::Blob{0}), false, true},
        {Value(Value::Blob{0x7f}), Value(Value::Blob{0x80}), false, true},
        {Value(Value::Blob{1, 2}), Value(Value::Blob{1, 2}), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(c.a < c.b, c.less) << c.a << " < " << c.b;
    }
}

TEST(DbValue, PrintsAndMoves) {
    std::ostringstream out;
    out << std::vector<Value>{Value(), Value(1), Value(2.5), Value("x"), Value(Value::Blob(4))} << ' '
        << Value::Type::BLOB << ' ' << static_cast<Value::Type>(9);
    EXPECT_EQ(out.str(), "(null, 1, 2.5, `x`, <BLOB 4 bytes>) BLOB ???");

    Value source("text");
    Value target(std::move(source));
    EXPECT_EQ(target.string_value(), "text");
    // The type survives the move, so string_value still works on the source and does not throw.
    EXPECT_EQ(source.type(), Value::Type::STRING);
    EXPECT_EQ(source.string_value(), ""); // NOLINT(bugprone-use-after-move): a moved-from value is empty by contract
}

TEST(DbValue, TypeAffinityFollowsSqliteRules) {
    // The declared type is searched for fragments regardless of case, and INT is tried first. That
    // is why "floating point" is INTEGER: "point" contains "int", which wins over the match on
    // "floa". An empty type counts as BLOB, and a name with no known fragment, such as DECIMAL, is
    // NUMERIC.
    const std::vector<std::pair<std::string, dbapi::Affinity>> cases = {
        {"VARCHAR(10)", dbapi::Affinity::TEXT},
        {"BIGINT", dbapi::Affinity::INTEGER},
        {"", dbapi::Affinity::BLOB},
        {"FLOAT", dbapi::Affinity::REAL},
        {"DECIMAL", dbapi::Affinity::NUMERIC},
        {"floating point", dbapi::Affinity::INTEGER},
        {"clob", dbapi::Affinity::TEXT},
        {"double", dbapi::Affinity::REAL},
        {"blob", dbapi::Affinity::BLOB},
    };
    for (const auto& [type, affinity] : cases) {
        dbapi::ColumnInfo column;
        column.type = type;
        EXPECT_EQ(column.type_affinity(), affinity) << type;
    }
}

} // namespace
