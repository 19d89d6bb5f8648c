/*
 * Covers the object mapper on a seeded settings database: single rows, whole tables and joined
 * queries. An object is given a service and a table name, loads a row by key, hash or condition,
 * and writes its data map back with update. The fixture's helpers wrap this cycle for the
 * properties table, and results are often checked a second way, by row counts or direct SQL.
 */
#include "db/DbConstants.h"
#include "support/SettingsDbFixture.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

using namespace libkavro;
using dbapi::Value;

namespace {

// The digest as md5sum computes it.
std::string md5sum(const std::string& text) {
    // printf '%s' adds no newline, which would change the digest. The first 32 characters are the
    // hex digest; md5sum prints a file name after it.
    return kavro_test::commandOutput("printf '%s' " + kavro_test::shellQuoted(text) + " | md5sum").substr(0, 32);
}

class Mapper : public ::testing::Test {
protected:
    kavro_test::SettingsDb settings;
    // Initialised from settings, so it must stay declared after it: members are built in
    // declaration order.
    std::shared_ptr<DbService> service = settings.service;

    int count(const std::string& table) { return service->getTable(table)->getRowCount(); }
    std::string property(const std::string& key) {
        PObject row(service, TABLE_NAME_PROPERTIES);
        row.fetchByKey(Value(key));
        // The marker separates a missing row from a row whose value is an empty text.
        return row.hasData() ? row.getDataMap()[COL_VALUE].string_value() : "(none)";
    }
    void setProperty(const std::string& key, const std::string& value) {
        PObject row(service, TABLE_NAME_PROPERTIES);
        row.fetchByKey(Value(key));
        // A key that is not stored yet loads nothing, so it is set by hand before update inserts
        // the row. For an existing key this writes the same key again.
        row.getDataMap()[COL_KEY] = Value(key);
        row.getDataMap()[COL_VALUE] = Value(value);
        row.update();
    }
};

TEST_F(Mapper, HashedLookupFindsModelsStoredUnderEitherDigest) {
    struct Case {
        std::string name;
        int modelId;
        bool prefixed; // stored as MD5 of the prefix and the plain digest
    };
    const std::vector<Case> cases = {
        {"KAVRO HESMO7", 24, false},  {"KAVRO ORVAN5 Skotan", 25, true}, {"KAVRO ORVAN5-N", 26, false},
        {"KAVRO GORVANTE", 27, true}, {"KAVRO RUVEL7", 28, false},
    };
    for (const Case& c : cases) {
        const std::string plain = md5sum(c.name);
        // The prefixed form hashes the prefix followed by the 32 hex characters of the plain
        // digest, not by its raw bytes.
        const std::string stored = c.prefixed ? md5sum("blue marbles quietly" + plain) : plain;
        PObject byId(service, TABLE_NAME_CAMERA_MODELS);
        // Loading by id first proves which digest is stored, without relying on the hashed lookup
        // that is tested next.
        byId.fetchByCondition("model_id = " + std::to_string(c.modelId));
        ASSERT_TRUE(byId.hasData());
        EXPECT_EQ(byId.getDataMap()[COL_MODEL_NAME].string_value(), stored) << c.name;

        PObject byName(service, TABLE_NAME_CAMERA_MODELS);
        byName.fetchByHashedKey(c.name);
        ASSERT_TRUE(byName.hasData()) << c.name;
        EXPECT_EQ(byName.getDataMap()[COL_MODEL_ID].int_value(), c.modelId);
    }
    const std::vector<std::pair<std::string, int>> byEitherColumn = {
        {"KavroTRODA8", 25}, {"KavroORVAN6", 26}, {"KAVRO NILVO (Nr 145)", 3}, {"KavroORVAN4N", 2}};
    for (const auto& [name, modelId] : byEitherColumn) {
        PObject model(service, TABLE_NAME_CAMERA_MODELS);
        // The name may match in either of the two columns, so one call serves both model names and
        // discovery names.
        model.fetchByHashedValue({COL_MODEL_NAME, COL_DISCOVERY_NAME}, name);
        ASSERT_TRUE(model.hasData()) << name;
        EXPECT_EQ(model.getDataMap()[COL_MODEL_ID].int_value(), modelId);
    }
}

TEST_F(Mapper, CameraReportedNamesCannotChangeTheStatement) {
    setProperty("it's", "found");
    // Each name holds a quote that would end a text literal if it were pasted into the SQL. The
    // lookups must treat it as plain data: no error, and no row unless that exact key exists.
    const std::vector<std::pair<std::string, bool>> names = {
        {"KAVRO O'RVAN4", false},
        {"x' OR '1'='1", false},
        {"'); DROP TABLE camera_models; --", false},
        {"'; DROP TABLE camera_models", false},
        {"it's", true},
    };
    for (const auto& [name, found] : names) {
        PObject model(service, TABLE_NAME_CAMERA_MODELS);
        EXPECT_NO_THROW(model.fetchByHashedKey(name)) << name;
        EXPECT_FALSE(model.hasData()) << name;
        PObject propertyRow(service, TABLE_NAME_PROPERTIES);
        // The property was stored under its plain key, so finding "it's" shows that the hashed
        // lookup also matches the unhashed text.
        propertyRow.fetchByHashedKey(name);
        EXPECT_EQ(propertyRow.hasData(), found) << name;
    }
    EXPECT_EQ(count(TABLE_NAME_CAMERA_MODELS), 28);
    PObject none(service, TABLE_NAME_CAMERA_MODELS);
    // With no columns to search there is no condition to build, and the call throws instead of
    // matching everything.
    EXPECT_THROW(none.fetchByHashedValue({}, "x"), dbapi::db_exception);
}

TEST_F(Mapper, UpdateWritesTextsUnchangedAndInsertsMissingRows) {
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"uuid", "abc"},     {"uuid", "it's mine"}, {"o'key", "x'; DROP TABLE caches; --"}, {"when", "datetime('now')"},
        {"quoted", "\"q\""},
    };
    for (const auto& [key, value] : writes) {
        setProperty(key, value);
        EXPECT_EQ(property(key), Value(value).string_value()) << key; // as any Value holds the text
    }
    // Five writes give four rows, because the second write to "uuid" replaces the first.
    EXPECT_EQ(count(TABLE_NAME_PROPERTIES), 4);
    EXPECT_EQ(count(TABLE_NAME_CACHES), 0);

    // A NUL key of an INTEGER PRIMARY KEY table: inserted, and the object learns its row id.
    PObject method(service, "connection_methods");
    method.getDataMap()[COL_CONNECTION_METHOD] = Value("Cable");
    method.update();
    // SQLite numbers a new row one above the largest id, here 3, and update puts that number into
    // the object's map.
    EXPECT_EQ(method.getDataMap()["enum_id"].int_value(), 3);
    // Inserting does not count as loading, so hasData stays false although the map is filled.
    EXPECT_FALSE(method.hasData());
    method.reload(); // nothing loaded yet: stays without data
    EXPECT_FALSE(method.hasData());
    EXPECT_EQ(count("connection_methods"), 4);
}

TEST_F(Mapper, AFailedWriteIsReportedToTheCaller) {
    kavro_test::ScopedLogLines log;
    PObject row(service, TABLE_NAME_PROPERTIES);
    row.getDataMap()[COL_KEY] = Value("k"); // value missing: NOT NULL
    try {
        row.update();
        FAIL() << "no failure reported";
    } catch (const dbapi::db_exception& error) {
        EXPECT_STREQ(error.what(), "constraint failed");
    }
    // The logged statement shows placeholders instead of the values that were bound to it.
    EXPECT_TRUE(log->contains(LogLevel::ERROR,
                              "SQLite exception constraint failed. Stmt: INSERT INTO libkavro_properties(key,value) "
                              "VALUES (?1,?2);"));
    EXPECT_EQ(count(TABLE_NAME_PROPERTIES), 0);
}

TEST_F(Mapper, FetchesKeepTheirRowUntilAnotherIsFound) {
    PObject aperture(service, "setting_aperture");
    aperture.fetchByKey(Value(3));
    ASSERT_TRUE(aperture.hasData());
    EXPECT_EQ(aperture.getDataMap()[COL_XOV_NAME].string_value(), "APERTURE_F_1_1");
    EXPECT_EQ(aperture.getDataMap()[COL_IPPT_VALUE].int_value(), 71);
    // A lookup that finds nothing leaves the previous row in place, so hasData alone does not show
    // that the latest fetch succeeded. A caller that must know needs a fresh object, as below.
    aperture.fetchByKey(Value(999));
    EXPECT_TRUE(aperture.hasData());
    EXPECT_EQ(aperture.getDataMap()[COL_XOV_NAME].string_value(), "APERTURE_F_1_1");

    PObject fresh(service, "setting_aperture");
    fresh.fetchByKey(Value(999));
    EXPECT_FALSE(fresh.hasData());

    // Deleting changes the table, from 117 rows to 116, but not the data already held by the
    // object.
    aperture.deleteByCondition("xov_value = 3");
    EXPECT_TRUE(aperture.hasData());
    EXPECT_EQ(count("setting_aperture"), 116);
    aperture.reload(); // the row is gone: the old values stay
    EXPECT_EQ(aperture.getDataMap()[COL_XOV_NAME].string_value(), "APERTURE_F_1_1");
}

TEST_F(Mapper, TableOperations) {
    auto properties = service->getTable(TABLE_NAME_PROPERTIES);
    EXPECT_EQ(properties->getRowCount(), 0);
    EXPECT_TRUE(properties->getAll().empty());
    for (const std::string key : {"a", "b'; DROP TABLE caches; --", "c"}) {
        setProperty(key, "v");
    }
    EXPECT_EQ(properties->getRowCountMatching("key = 'nothing'"), 0);
    // Text order puts both the key starting with b and "c" after 'a', and 'a' itself is excluded,
    // which makes two.
    EXPECT_EQ(properties->getAllMatching("key > 'a'").size(), 2u);
    properties->deleteRowByKey(Value("b'; DROP TABLE caches; --"));
    EXPECT_EQ(properties->getRowCount(), 2);
    EXPECT_EQ(count(TABLE_NAME_CACHES), 0); // still there
    // Foreign key support must be off again once a delete has finished.
    EXPECT_EQ(settings.db()->exec_scalar("PRAGMA foreign_keys"), 0);
    EXPECT_THROW(properties->deleteAllMatching("no_such_column = 1"), dbapi::db_exception);
    EXPECT_EQ(settings.db()->exec_scalar("PRAGMA foreign_keys"), 0); // switched off on failure too
    properties->deleteAll();
    EXPECT_EQ(properties->getRowCount(), 0);

    auto models = service->getTable(TABLE_NAME_CAMERA_MODELS)->getAllFromQuery("*", "model_id <= 2");
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[1].getDataMap()[COL_MODEL_NAME].string_value(), "KAVRO ORVAN4-N");

    // getTable does not check that the table exists. It answers an object without columns, and the
    // error appears only when rows are read.
    auto missing = service->getTable("no_such_table");
    EXPECT_TRUE(missing->getColumns().empty());
    EXPECT_THROW(missing->getAll(), dbapi::db_exception);
    service->getTable(TABLE_NAME_CACHES)->drop();
    EXPECT_TRUE(settings.db()->column_info(TABLE_NAME_CACHES).empty());
}

TEST_F(Mapper, JoinedRowsAreKeyedByResultColumnNames) {
    PJoinedObject joined(service);
    // Two result columns share the name connection_method, so three selected columns become two
    // map entries per row.
    joined.fetchRowsByExpression(
        "SELECT cm.model_id, con.connection_method, cm.model_name AS connection_method FROM camera_models cm "
        "JOIN camera_connection_methods ccm ON ccm.camera_model_id = cm.model_id "
        "JOIN connection_methods con ON con.enum_id = ccm.connection_method WHERE cm.model_id = 12 "
        "ORDER BY con.enum_id");
    ASSERT_EQ(joined.getRows().size(), 3u);
    EXPECT_EQ(joined.getRows()[0].size(), 2u);
    EXPECT_EQ(joined.getRows()[0]["connection_method"].string_value(), "KAVRO Ebrin"); // the later column wins

    joined.fetchRowsByExpression("SELECT * FROM camera_models WHERE model_id = 99");
    // Unlike a single object, a joined one drops its earlier rows when a query finds none.
    EXPECT_FALSE(joined.hasData());
    EXPECT_THROW(joined.fetchRowsByExpression("SELEC"), dbapi::db_exception);
}

} // namespace
