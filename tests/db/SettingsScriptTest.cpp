/*
 * Compares the embedded settings script with independent readings of it. The script is cut into
 * statements and counted, then run by the sqlite3 command-line shell in a memory database, and the
 * shell's tables, value types and offsets are held against those the library's database service
 * reports. Later tests pin the numbering that joins a type's offset to a value's position, the
 * storage types of chosen values, and what a second run of the script leaves unchanged. Tests that
 * use the service build a SettingsDb of their own, so changes made in one do not reach the next.
 */
#include "db/DatabaseScript.h"
#include "db/DbConstants.h"
#include "foundation/SettingValue.h"
#include "support/SettingsDbFixture.h"
#include "support/Shell.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace libkavro;

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// An empty last field is lost: "17|" yields one field, "17", and not two. Callers therefore check
// the size before reading a column that may be empty. A value that itself held a bar would be
// split.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '|');) {
        fields.push_back(field);
    }
    return fields;
}

// The embedded script run by the sqlite3 shell, followed by `queries`: the shell's output lines.
std::vector<std::string> sqliteShell(const kavro_test::TempDir& folder, const std::string& queries) {
    // Each call runs the whole script again in a new :memory: database, so nothing carries over
    // and the file may be overwritten. The dot command needs a line of its own, hence the newlines
    // around it, and -bail ends the run at the first error. The path stands in single quotes, so
    // it must not contain one.
    const auto path = folder.path() / "judge.sql";
    kavro_test::writeFile(path, std::string(DATABASE_SCRIPT) + "\n.mode list\n" + queries);
    return linesOf(kavro_test::commandOutput("sqlite3 -batch -bail :memory: < '" + path.string() + "'"));
}

const char* typeofName(dbapi::Value::Type type) {
    switch (type) {
    case dbapi::Value::Type::INT: return "integer";
    case dbapi::Value::Type::DOUBLE: return "real";
    case dbapi::Value::Type::STRING: return "text";
    case dbapi::Value::Type::BLOB: return "blob";
    default: return "null";
    }
}

// Offset of every setting type as the service wrote it.
std::map<int, int> serviceOffsets(kavro_test::SettingsDb& settings) {
    std::map<int, int> offsets;
    for (PObject& row : settings.service->getTable(TABLE_NAME_SETTING_TYPES)->getAll()) {
        offsets[row.getDataMap()[COL_XOV_TYPE].int_value()] = row.getDataMap()[COL_XOV_FIRST_VALUE_OFFSET].int_value();
    }
    return offsets;
}

TEST(SettingsScript, CutsIntoTheStatementsOfOneTransaction) {
    const std::vector<std::string_view> statements = splitScriptStatements(DATABASE_SCRIPT);
    ASSERT_EQ(statements.size(), 1042u);
    EXPECT_EQ(statements.front(), "BEGIN TRANSACTION");
    EXPECT_EQ(statements.back(), "COMMIT");
    std::map<std::string, int> kinds;
    for (std::string_view statement : statements) {
        const std::size_t afterComment = statement.rfind("*/");
        std::string_view body = statement.substr(afterComment == std::string_view::npos ? 0 : afterComment + 2);
        body.remove_prefix(body.find_first_not_of(" \n"));
        // The key is the text up to the second space: "CREATE TABLE x (" gives "CREATE TABLE". In
        // "COMMIT" the inner find returns npos, npos + 1 wraps to 0, the outer find fails too, and
        // substr takes the whole word.
        kinds[std::string(body.substr(0, body.find(' ', body.find(' ') + 1)))]++;
    }
    EXPECT_EQ(
        kinds,
        (std::map<std::string, int>{
            {"BEGIN TRANSACTION", 1}, {"COMMIT", 1}, {"CREATE TABLE", 57}, {"DROP TABLE", 55}, {"INSERT INTO", 928}}));

    // Text after the last semicolon is dropped, blanks before a statement are skipped but those
    // before its semicolon stay, and a bare semicolon still counts as an empty statement.
    const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
        {"", {}}, {"no semicolon", {}}, {" \n\ta;\n b ;\n", {"a", "b "}}, {";;", {"", ""}}};
    for (const auto& [script, pieces] : cases) {
        EXPECT_EQ(splitScriptStatements(script), pieces) << script;
    }
}

// Two shell runs fetch the table and type names; a third answers the queries generated from them.
// The first column of its output, 'rows', 'type' or 'offset', tells the loop what to compare.
TEST(SettingsScript, SqliteShellAgreesWithTheService) {
    kavro_test::SettingsDb settings;
    const auto shellTables = sqliteShell(settings.folder, "SELECT name FROM sqlite_master WHERE type = 'table';\n");
    const auto shellTypes = sqliteShell(settings.folder, "SELECT xov_type, table_name FROM setting_types;\n");
    ASSERT_EQ(shellTables.size(), 57u);
    ASSERT_EQ(shellTypes.size(), 53u);

    std::string queries;
    for (const std::string& table : shellTables) {
        queries += "SELECT 'rows', '" + table + "', COUNT(*) FROM " + table + ";\n";
    }
    for (const std::string& line : shellTypes) {
        const auto fields = fieldsOf(line);
        if (fields.size() > 1 && !fields[1].empty()) {
            queries += "SELECT 'type', '" + fields[1] + "', xov_value, typeof(ippt_value) FROM " + fields[1] + ";\n";
        }
    }
    // The offsets recomputed by the shell: a running sum over the value counts in setting_types order.
    std::string counts;
    for (const std::string& line : shellTypes) {
        const auto fields = fieldsOf(line);
        // A count of 0 keeps a type without a table in the sum and gives the type after it the
        // same offset.
        const std::string count =
            fields.size() > 1 && !fields[1].empty() ? "(SELECT COUNT(*) FROM " + fields[1] + ")" : "0";
        counts += std::string(counts.empty() ? "" : ", ") + "(" + fields[0] + ", " + count + ")";
    }
    // The frame ends one row before the current type, so a type's own values are left out of its
    // offset. The first type has an empty frame whose SUM is NULL, which COALESCE turns into 0.
    // With 11 values in type 1 and 18 in type 2, the offsets run 0, 11, 29.
    queries += "WITH counts(t, n) AS (VALUES " + counts +
               ") SELECT 'offset', t, COALESCE(SUM(n) OVER (ORDER BY t ROWS BETWEEN UNBOUNDED PRECEDING AND 1 "
               "PRECEDING), 0) FROM counts;\n";

    int rowChecks = 0, typeChecks = 0, offsetChecks = 0;
    const std::map<int, int> offsets = serviceOffsets(settings);
    std::map<std::string, std::vector<PObject>> serviceRows;
    for (const std::string& line : sqliteShell(settings.folder, queries)) {
        const auto fields = fieldsOf(line);
        ASSERT_GE(fields.size(), 3u) << line;
        if (fields[0] == "rows") {
            EXPECT_EQ(settings.service->getTable(fields[1])->getRowCount(), std::stoi(fields[2])) << line;
            ++rowChecks;
        } else if (fields[0] == "type") {
            auto& rows = serviceRows[fields[1]];
            if (rows.empty()) {
                rows = settings.service->getTable(fields[1])->getAll();
            }
            // xov_value counts from 1 within its table, and the service must return the rows in
            // that order, so value 1 is row 0. A value of 0 would wrap to the largest size_t and
            // stop at the ASSERT_LT.
            const std::size_t row = std::stoul(fields[2]) - 1;
            ASSERT_LT(row, rows.size()) << line;
            EXPECT_STREQ(typeofName(rows[row].getDataMap()[COL_IPPT_VALUE].type()), fields[3].c_str()) << line;
            ++typeChecks;
        } else if (fields[0] == "offset") {
            EXPECT_EQ(offsets.at(std::stoi(fields[1])), std::stoi(fields[2])) << line;
            ++offsetChecks;
        }
    }
    // The loop can check just the lines that arrived. These totals catch a shell run that broke
    // off early: 57 tables, 796 values and 53 types.
    EXPECT_EQ(rowChecks, 57);
    EXPECT_EQ(typeChecks, 796);
    EXPECT_EQ(offsetChecks, 53);
}

// A setting value's number is its type's offset plus its xov_value: type 9 starts at 347, so its
// value 1 is number 348, ORIENTATION_TOP. A value added to one table shifts the numbers of the
// types after it.
TEST(SettingsScript, NumbersTheSettingValuesAsTheLibraryUsesThem) {
    kavro_test::SettingsDb settings;
    const std::map<int, int> offsets = serviceOffsets(settings);
    const std::vector<std::pair<int, int>> fixedOffsets = {
        {1, 0},   {2, 11},   {3, 29},   {4, 97},   {5, 99},   {6, 182},  {7, 219},  {8, 336},
        {9, 347}, {10, 351}, {11, 468}, {47, 781}, {48, 783}, {49, 783}, {50, 783}, {53, 793}};
    for (const auto& [type, offset] : fixedOffsets) {
        EXPECT_EQ(offsets.at(type), offset) << "type " << type;
    }

    std::map<int, std::string> names; // SettingValue number -> stored name
    for (PObject& type : settings.service->getTable(TABLE_NAME_SETTING_TYPES)->getAll()) {
        const std::string table = type.getDataMap()[COL_TABLE_NAME].string_value();
        const int offset = type.getDataMap()[COL_XOV_FIRST_VALUE_OFFSET].int_value();
        for (PObject& row : table.empty() ? std::vector<PObject>{} : settings.service->getTable(table)->getAll()) {
            const int number = offset + row.getDataMap()[COL_XOV_VALUE].int_value();
            // emplace refuses a number already taken, which is how overlapping ranges of two types
            // would show.
            EXPECT_TRUE(names.emplace(number, row.getDataMap()[COL_XOV_NAME].string_value()).second) << number;
        }
    }
    // With 1 as the first key and 796 as the last, 796 distinct numbers leave no room for a gap.
    ASSERT_EQ(names.size(), 796u);
    EXPECT_EQ(names.begin()->first, 1);
    EXPECT_EQ(names.rbegin()->first, 796);

    // The spelling FLOURESCENT is the stored one, so it has to stay as it is here.
    const std::vector<std::pair<int, std::string>> fixedNames = {// clang-format off
        {220, "EXPOSURE_TIME_AUTO"}, {348, "ORIENTATION_TOP"},        {349, "ORIENTATION_RIGHT"},
        {350, "ORIENTATION_BOTTOM"}, {351, "ORIENTATION_LEFT"},       {352, "APERTURE_AUTO"},
        {484, "FILE_FORMAT_DNG_JPG"}, {556, "FOCUS_MODE_AF_CONTINUOUS"}, {557, "FOCUS_MODE_MF"},
        {783, "COPYRIGHT_OFF"},      {784, "CONTENT_AUTHENTICITY_ON"}, {796, "LTM_STRENGTH_STRONG"},
                                                                 // clang-format on
                                                                 {19, "WHITE_BALANCE_FLOURESCENT_WARM"},
                                                                 {236, "EXPOSURE_TIME_1_DIV_3000"},
                                                                 {237, "EXPOSURE_TIME_1_DIV_3200"}};
    for (const auto& [number, name] : fixedNames) {
        EXPECT_EQ(names.at(number), name) << number;
    }
    // The stored names are the enumerator names but for 79 values spelled otherwise in the database.
    int differing = 0;
    for (const auto& [number, name] : names) {
        differing += name != toString(static_cast<SettingValue>(number));
    }
    EXPECT_EQ(differing, 79);
}

TEST(SettingsScript, ProtocolValuesKeepTheirStoredTypes) {
    kavro_test::SettingsDb settings;
    struct Case {
        std::string table, name, column, type, text; // text: the value as read (int_value for numbers)
    };
    const std::vector<Case> cases = {
        {"setting_aperture", "APERTURE_F_1_1", "ippt_value", "real", "71"},
        {"setting_aperture", "APERTURE_F_2_0", "ippt_value", "integer", "512"},
        {"setting_aperture", "APERTURE_F_1_5", "ippt_value", "null", ""},
        {"setting_aperture", "APERTURE_F_2_8", "epxt_value", "text", "28"},
        {"setting_aperture", "APERTURE_F_40_0", "eppn_value", "integer", "2773"},
        {"setting_orientation", "ORIENTATION_LEFT", "ippt_value", "integer", "-90"},
        {"autoreview_duration", "AUTOREVIEW_DURATION_HOLD_RELEASE_BUTTON", "ippt_value", "integer", "-3"},
        {"setting_exposure_metering", "EXPOSURE_METERING_HIGHLIGHT", "ippt_value", "integer", "32769"},
        {"setting_exposure_time_bulb_preset", "EXPOSURE_TIME_BULB_PRESET_45", "ippt_value", "integer", "48"},
        {"setting_selftimer", "SELFTIMER_2S", "ippt_value", "integer", "3"},
        {"setting_exposure_time", "EXPOSURE_TIME_1_DIV_60", "epxt_value", "text", "16666"},
        {"setting_exposure_time", "EXPOSURE_TIME_3_DIV_10", "epxt_value", "text", "300000.0"},
        {"setting_exposure_time", "EXPOSURE_TIME_30", "epxt_value", "text", "30000000"},
        {"setting_exposure_time", "EXPOSURE_TIME_1_DIV_8000", "eppn_value_max_third_ev", "integer", "3328"},
        {"setting_exposure_time", "EXPOSURE_TIME_30m", "eppn_value_max_half_ev", "integer", "-2752"},
        {"setting_white_balance", "WHITE_BALANCE_FLOURESCENT_COLD", "eppn_value", "text", "fluorescent_cool"},
        {"setting_exposure_compensation", "EXPOSURE_COMPENSATION_NEGATIVE_2_7", "epxt_value", "text", "-2.6"},
    };
    for (const Case& c : cases) {
        // Table and column names cannot be bound as parameters, so they are joined into the SQL
        // from the fixed cases, while the name is bound as a value. Parameters count from 1,
        // result columns from 0.
        auto statement = settings.db()->prepare("SELECT " + c.column + ", typeof(" + c.column + ") FROM " + c.table +
                                                " WHERE xov_name = ?1");
        statement->bind(1, dbapi::Value(c.name));
        dbapi::Cursor cursor = statement->exec_query();
        ASSERT_TRUE(cursor.has_row()) << c.name;
        EXPECT_EQ(cursor.string_value(1), c.type) << c.name;
        const dbapi::Value value = cursor.value_at(0);
        // NULL and empty text both become "" here; the typeof column checked above keeps them
        // apart.
        const std::string read = value.is_null()                              ? ""
                                 : value.type() == dbapi::Value::Type::STRING ? value.string_value()
                                                                              : std::to_string(value.int_value());
        EXPECT_EQ(read, c.text) << c.name;
    }
    EXPECT_EQ(
        settings.db()->exec_scalar("SELECT COUNT(*) FROM setting_types WHERE ippt_property_code IN (0x501F, 0x501E)"),
        0);
    EXPECT_EQ(settings.db()->exec_scalar("SELECT xov_type FROM setting_types WHERE ippt_property_code = 0xD501F"), 48);
    // Models 26 to 28 have no connection rows, which is why ToolServiceTest.cpp expects UNKNOWN as
    // their method.
    EXPECT_EQ(settings.db()->exec_scalar("SELECT COUNT(*) FROM camera_connection_methods WHERE camera_model_id > 25"),
              0);
    EXPECT_EQ(
        settings.db()->exec_scalar("SELECT COUNT(*) FROM camera_models WHERE max_firmware = '' AND revision IS NULL"),
        28);
}

TEST(SettingsScript, ASecondRunRebuildsTheSameRowsAndKeepsProperties) {
    kavro_test::SettingsDb settings;
    settings.db()->exec("INSERT INTO libkavro_properties VALUES ('uuid', 'abc')");
    // Joins the rows of the service's tables into one list. Without an ORDER BY, two dumps are
    // equal only if the rows also come back in the same order.
    auto dump = [&] {
        std::vector<std::vector<dbapi::Value>> all;
        for (const auto& table : settings.service->getAllTables()) {
            auto rows = settings.db()->prepare("SELECT * FROM " + table->getTableName())->exec_query().all_rows();
            all.insert(all.end(), rows.begin(), rows.end());
        }
        return all;
    };
    const auto before = dump();
    DbServiceImpl::runScript(*settings.db(), DATABASE_SCRIPT);
    // The service writes the offsets, not the script, so they have to be set again once the tables
    // are rebuilt and before the dumps are compared.
    ASSERT_TRUE(settings.service->initOffsets());
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(settings.db()->exec_scalar("SELECT COUNT(*) FROM libkavro_properties"), 1);
}

} // namespace
