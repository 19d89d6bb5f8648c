/*
 * Checks how a service builds, fills, caches, migrates and resets its in-memory database. Most
 * tests point a shared service at a temporary folder and call initDB first, because getDatabase
 * answers null until then. Later steps read through getTable or straight from the database, and
 * failures are judged by the boolean answer together with the captured log lines.
 */
#include "db/DbConstants.h"
#include "support/SettingsDbFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>

using namespace libkavro;

namespace {

TEST(DbService, BuildsInMemoryWithoutFilesWhateverTheFolderSpelling) {
    for (const std::string suffix : {"", "/"}) {
        // Each spelling gets its own folder, so a file written in one round cannot affect the
        // other.
        kavro_test::TempDir folder;
        auto service = std::make_shared<DbServiceImpl>(folder.path().string() + suffix);
        EXPECT_EQ(service->getDatabase(), nullptr);
        ASSERT_TRUE(service->initDB());
        EXPECT_EQ(service->getTable(TABLE_NAME_CAMERA_MODELS)->getRowCount(), 28);
        EXPECT_TRUE(folder.empty()) << suffix;
    }
}

TEST(DbService, SetsSqliteTmpdirOnlyWhenUnset) {
    kavro_test::TempDir folder;
    ::setenv("SQLITE_TMPDIR", "/chosen/by/user", 1);
    // A value already in the environment must survive initDB. The variable belongs to the whole
    // process, so the test clears it before it ends.
    ASSERT_TRUE(std::make_shared<DbServiceImpl>(folder.path().string())->initDB());
    EXPECT_STREQ(std::getenv("SQLITE_TMPDIR"), "/chosen/by/user");
    ::unsetenv("SQLITE_TMPDIR");
    ASSERT_TRUE(std::make_shared<DbServiceImpl>(folder.path().string())->initDB());
    EXPECT_EQ(std::getenv("SQLITE_TMPDIR"), folder.path().string());
    ::unsetenv("SQLITE_TMPDIR");
}

TEST(DbService, CachesOneTableObjectPerName) {
    kavro_test::SettingsDb settings;
    auto first = settings.service->getTable(TABLE_NAME_PROPERTIES);
    EXPECT_EQ(settings.service->getTable(TABLE_NAME_PROPERTIES), first);
    EXPECT_EQ(first->getKeyColumn(), COL_KEY);
    // This table answers an empty key column name instead of failing.
    EXPECT_EQ(settings.service->getTable("camera_connection_methods")->getKeyColumn(), "");
    EXPECT_EQ(settings.service->getAllTables().size(), 57u);

    // An object on the stack has no shared_ptr owner, so getTable cannot obtain a shared pointer
    // to its service and throws bad_weak_ptr.
    DbServiceImpl unowned(settings.folder.path().string());
    EXPECT_THROW(unowned.getTable(TABLE_NAME_PROPERTIES), std::bad_weak_ptr);
    EXPECT_THROW(unowned.setForeignKeySupport(true), dbapi::db_exception); // no database yet: no crash
}

TEST(DbService, FailuresAreLoggedAndAnsweredFalse) {
    struct Case {
        const char* what;
        std::string script;
        std::string logLine;
    };
    // The first script fails inside its own transaction. The second is valid SQL and commits, so
    // its failure comes from later work on the table name 'gone'.
    const std::vector<Case> cases = {
        {"failing statement", "BEGIN TRANSACTION;\nCREATE TABLE t(a);\nINSERT INTO missing VALUES (1);\nCOMMIT;\n",
         "Exception: no such table: missing"},
        {"numbering over a missing value table",
         "BEGIN TRANSACTION;\nCREATE TABLE setting_types (xov_type INTEGER PRIMARY KEY, table_name TEXT NOT NULL, "
         "xov_first_value_offset INTEGER);\nINSERT INTO setting_types (table_name) VALUES ('gone');\nCOMMIT;\n",
         "Exception: SQL logic error"},
    };
    for (const Case& c : cases) {
        kavro_test::ScopedLogLines log;
        kavro_test::TempDir folder;
        auto service = std::make_shared<DbServiceImpl>(folder.path().string(), c.script);
        EXPECT_FALSE(service->initDB()) << c.what;
        EXPECT_TRUE(log->contains(LogLevel::ERROR, c.logLine)) << c.what;
        auto db = service->getDatabase();
        ASSERT_NE(db, nullptr);
        // SQLite reports autocommit as zero while a transaction is open, so a nonzero answer shows
        // that the failed BEGIN was closed again.
        EXPECT_NE(sqlite3_get_autocommit(db->borrow_db()), 0) << c.what << ": transaction left open";
    }
    // The failed script left nothing behind.
    kavro_test::TempDir folder;
    auto service = std::make_shared<DbServiceImpl>(folder.path().string(), cases[0].script);
    service->initDB();
    EXPECT_TRUE(service->getDatabase()->column_info("t").empty());
}

TEST(DbService, ResetEmptiesAndMigrateRebuildsANewDatabase) {
    kavro_test::SettingsDb settings;
    settings.db()->exec("INSERT INTO libkavro_properties VALUES ('uuid', 'abc');"
                        "INSERT INTO caches VALUES ('cam', '/c', 'now');");
    // This extra reference keeps the old database alive after migrateDB replaces it, so both can
    // be compared below.
    auto old = settings.db();
    kavro_test::ScopedLogLines log;
    ASSERT_TRUE(settings.service->migrateDB("1", "2"));
    EXPECT_TRUE(log->contains(LogLevel::INFO, "Migrating database from 1 to 2"));
    EXPECT_TRUE(log->contains(LogLevel::INFO, "Drop table with name: caches"));
    EXPECT_FALSE(log->contains(LogLevel::INFO, "Drop table with name: libkavro_properties"));
    EXPECT_NE(settings.db(), old);
    EXPECT_EQ(old->exec_scalar("SELECT COUNT(*) FROM libkavro_properties"), 1); // spared in the old database
    EXPECT_EQ(old->exec_scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1);
    // Rows are not carried over: the spared properties row exists only in the old database.
    EXPECT_EQ(settings.db()->exec_scalar("SELECT COUNT(*) FROM libkavro_properties"), 0);
    EXPECT_EQ(settings.db()->exec_scalar("SELECT xov_first_value_offset FROM setting_types WHERE xov_type = 53"), 793);

    // Reset differs from migration in that tables stay and only rows go, so each count below must
    // succeed and give 0.
    ASSERT_TRUE(settings.service->resetDB());
    for (const auto& table : settings.service->getAllTables()) {
        EXPECT_EQ(table->getRowCount(), 0) << table->getTableName();
    }
}

} // namespace
