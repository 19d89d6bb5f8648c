/*
 * Exercises the thin layer over SQLite: opening, running statements, binding, reading cursors,
 * describing tables, hooks and closing. Each test opens its own database, so no state passes
 * between them. A database hands out statements and a statement hands out cursors, and a live
 * statement blocks close. Expected error texts are compared whole, so a changed wording shows up
 * here.
 */
#include "db/Db.h"
#include "support/SettingsDbFixture.h"

#include <gtest/gtest.h>

#include <functional>

using dbapi::Db;
using dbapi::Value;
using kavro_test::errorOf;

namespace {

TEST(DbWrapper, OpenByNameKeepsTheDatabaseInMemory) {
    kavro_test::TempDir folder;
    // Only the name looks like a file path; the empty folder and the journal mode "memory", which
    // SQLite reports for in-memory databases, show that nothing reaches the disk.
    auto db = Db::open((folder.path() / "libkavro.sqlite").string());
    db->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    EXPECT_EQ(db->exec_scalar("SELECT COUNT(*) FROM t"), 1);
    EXPECT_TRUE(folder.empty());
    EXPECT_EQ(db->journal_mode(), "memory");
}

TEST(DbWrapper, FailuresCarryTheirExactTexts) {
    auto db = Db::open_memory();
    db->exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string error;
    };
    // The same bad SQL gives two texts: prepare reports the general message for the error code,
    // exec the detailed one. A query without a row also differs: the database's exec_scalar fails
    // on the int conversion, the statement's own says that it is not a scalar query.
    const std::vector<Case> cases = {
        {"prepare of bad SQL: generic text", [&] { db->prepare("SELEC 1"); }, "SQL logic error"},
        {"exec of bad SQL: SQLite's own message", [&] { db->exec("SELEC 1"); }, "near \"SELEC\": syntax error"},
        {"two columns", [&] { db->exec_scalar("SELECT 1, 2"); }, "Cant call exec_scalar on query with multiple rows"},
        {"one column, no row", [&] { db->exec_scalar("SELECT a FROM t"); }, "invalid type for column, int"},
        {"statement scalar without a row", [&] { db->prepare("SELECT a FROM t")->exec_scalar(); },
         "not a scalar query"},
        {"unknown parameter", [&] { db->prepare("SELECT :x")->param_index(":y"); }, "Param `:y` not found"},
        {"constraint on step", [&] { db->prepare("INSERT INTO t(b) VALUES (NULL)")->exec(); }, "constraint failed"},
        {"bind out of range", [&] { db->prepare("SELECT ?")->bind(2, Value(1)); }, "column index out of range"},
        {"open of a missing file read-only", [] { Db::open("/nonexistent/kavro.sqlite", {dbapi::OpenFlag::READONLY}); },
         "unable to open database file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(c.call), c.error) << c.what;
    }
    // The objects stay usable after failures.
    EXPECT_EQ(db->exec_scalar("SELECT 5"), 5);
}

TEST(DbWrapper, PrepareTakesTheFirstStatementAndExecRunsAll) {
    auto db = Db::open_memory();
    db->exec("CREATE TABLE t(a)");
    // The text after the first semicolon is ignored here, so one row is added. The exec below runs
    // both inserts and brings the count to 3.
    db->prepare("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);")->exec();
    EXPECT_EQ(db->exec_scalar("SELECT COUNT(*) FROM t"), 1);
    db->exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
    EXPECT_EQ(db->exec_scalar("SELECT COUNT(*) FROM t"), 3);
    // Blank SQL compiles to no statement at all in SQLite, and prepare must accept that.
    EXPECT_NO_THROW(db->prepare("   "));
    EXPECT_NO_THROW(db->prepare(""));
}

TEST(DbWrapper, BoundValuesComeBackWithTheirTypes) {
    auto db = Db::open_memory();
    db->exec("CREATE TABLE t(v)");
    // The samples sit at the edges of each type. The integer is one beyond 2 to the power 53 in
    // size, so a detour through double would change it. The text with a zero byte needs its
    // explicit length of 9, or it would end after "zero". The empty blob must not come back as
    // NULL.
    const std::vector<Value> values = {Value(),
                                       Value(-9007199254740993LL),
                                       Value(71.68),
                                       Value("it's; \"q\""),
                                       Value(std::string("zero\0byte", 9)),
                                       Value(Value::Blob{0, 0xff, 0}),
                                       Value(Value::Blob{})};
    auto insert = db->prepare("INSERT INTO t VALUES (?1)");
    for (const Value& value : values) {
        // One statement serves all rows, so exec must leave it ready for the next bind.
        insert->bind(1, value);
        EXPECT_EQ(insert->exec(), 1);
    }
    auto rows = db->prepare("SELECT v FROM t ORDER BY rowid")->exec_query().all_rows();
    ASSERT_EQ(rows.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Types are compared separately because equality alone treats an INT and a DOUBLE of the
        // same value as equal.
        EXPECT_EQ(rows[i][0].type(), values[i].type()) << i;
        EXPECT_EQ(rows[i][0], values[i]) << i;
    }
}

TEST(DbWrapper, CursorReadsRowsByPositionAndName) {
    auto db = Db::open_memory();
    db->exec("CREATE TABLE t(a, b); INSERT INTO t VALUES ('\"word\"', 1), ('x', 2), ('y', 3);");
    auto statement = db->prepare("SELECT a, b, b AS a FROM t ORDER BY b");
    // The cursor already stands on the first row when exec_query returns, so it is read without
    // calling next.
    dbapi::Cursor cursor = statement->exec_query();
    EXPECT_EQ(cursor.string_value(0), "word"); // stored with quotes, read without
    EXPECT_EQ(cursor.column_names(), (std::vector<std::string>{"a", "b", "a"}));
    // Two result columns are called "a", and the first wins: the map holds "word", not the 1 from
    // the aliased b.
    EXPECT_EQ(cursor.value_map(), (std::map<std::string, Value>{{"a", Value("word")}, {"b", Value(1)}}));
    // A position past the last column gives NULL or an empty name instead of an error.
    EXPECT_TRUE(cursor.value_at(7).is_null());
    EXPECT_EQ(cursor.column_name(7), "");
    // The two rows taken are the current one and the next, which leaves the cursor on the third,
    // where b is 3.
    EXPECT_EQ(cursor.limit_rows(2).size(), 2u);
    EXPECT_EQ(cursor.int_value(1), 3);
    cursor.next();
    EXPECT_FALSE(cursor.has_row());
    EXPECT_TRUE(cursor.value_at(0).is_null());
}

TEST(DbWrapper, StatementsRunAgainWithTheirBindings) {
    auto db = Db::open_memory();
    auto statement = db->prepare("SELECT ?1 * 2");
    statement->bind(1, Value(21));
    EXPECT_EQ(statement->exec_scalar(), 42);
    // The second run gives 42 again without a new bind, so running a statement keeps its
    // parameters.
    EXPECT_EQ(statement->exec_scalar(), 42);
    EXPECT_EQ(statement->param_count(), 1);
    EXPECT_EQ(statement->param_name(1), "?1");
    statement->clear_bindings();
    // An unbound parameter is NULL, NULL times 2 is NULL, and a NULL value cannot be read as int.
    EXPECT_EQ(errorOf([&] { statement->exec_scalar(); }), "invalid type for column, int");
}

TEST(DbWrapper, DescribesTables) {
    auto db = Db::open_memory();
    db->exec("CREATE TABLE 'p' ('key' TEXT PRIMARY KEY NOT NULL, 'value' TEXT DEFAULT \"\", n INT)");
    auto columns = db->column_info("p");
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].name, "key");
    EXPECT_TRUE(columns[0].notnull);
    EXPECT_EQ(columns[0].pk, 1);
    // A default is reported as the SQL text from the declaration, quotes included. A column
    // without one has no value at all, which keeps the two cases apart.
    EXPECT_EQ(columns[1].dflt_value, "\"\"");
    EXPECT_FALSE(columns[2].dflt_value.has_value());
    EXPECT_TRUE(db->column_info("missing").empty());
    EXPECT_FALSE(db->table_info("missing").has_value());
    EXPECT_EQ(db->table_info("p")->columns.size(), 3u);
    ASSERT_EQ(db->schema_info().size(), 1u);
    EXPECT_EQ(db->column_info("it's").size(), 0u); // quoted as a literal, not pasted
    db->set_user_version(7);
    EXPECT_EQ(db->user_version(), 7);
    EXPECT_EQ(dbapi::mprintf("%Q", std::string("a'b")), "'a''b'");
    EXPECT_EQ(dbapi::escape_column("a\"b"), "\"a\"\"b\"");
}

TEST(DbWrapper, HooksReportChangesAndCanVetoCommits) {
    auto db = Db::open_memory();
    std::vector<Db::Change> changes;
    int rollbacks = 0;
    db->update_hook([&](const Db::Change& change) { changes.push_back(change); });
    db->rollback_hook([&] { ++rollbacks; });
    // The WHERE clause on the DELETE matters: SQLite can empty a whole table without calling the
    // update hook for its rows. Creating the table is not reported, so three changes remain.
    db->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1); UPDATE t SET a = 2; DELETE FROM t WHERE a = 2;");
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].operation, Db::Operation::INSERT);
    EXPECT_EQ(changes[1].operation, Db::Operation::UPDATE);
    EXPECT_EQ(changes[2].operation, Db::Operation::DELETE);
    EXPECT_EQ(changes[2].table, "t");
    EXPECT_EQ(changes[2].database, "main");

    // Answering false turns the commit into a rollback, so the caller sees a constraint error and
    // the rollback hook runs once.
    db->commit_hook([] { return false; });
    EXPECT_EQ(errorOf([&] { db->exec("INSERT INTO t VALUES (3)"); }), "constraint failed");
    EXPECT_EQ(rollbacks, 1);
    db->commit_hook([]() -> bool { throw std::runtime_error("hook"); }); // contained: rolls back
    EXPECT_NE(errorOf([&] { db->exec("INSERT INTO t VALUES (3)"); }), "(no exception)");
    db->commit_hook(nullptr);
    db->exec("INSERT INTO t VALUES (4)");
    // Only the 4 is left: the first row was deleted and both attempts to insert 3 were rolled
    // back.
    EXPECT_EQ(db->exec_scalar("SELECT COUNT(*) FROM t"), 1);
}

TEST(DbWrapper, CloseFailsWhileStatementsLive) {
    auto db = Db::open_memory();
    auto statement = db->prepare("SELECT 1");
    // SQLite refuses to close a connection with unfinished statements and reports it as busy. The
    // failed close leaves the database open, so it can be repeated once the statement is released.
    EXPECT_EQ(errorOf([&] { db->close(); }), "database is locked");
    statement.reset();
    db->close();
    EXPECT_EQ(db->borrow_db(), nullptr);
}

TEST(DbWrapper, ObjectsNeedTheirSharedOwner) {
    auto db = Db::open_memory();
    // Built directly on the stack, this object has no shared owner, and prepare needs one to hand
    // out a statement tied to its database.
    Db unowned(Db::only_for_internal_make_shared_t{}, nullptr);
    EXPECT_THROW(unowned.prepare("SELECT 1"), std::bad_weak_ptr);
    EXPECT_FALSE(dbapi::libversion().empty());
    EXPECT_GE(dbapi::libversion_number(), 3011000);
}

} // namespace
