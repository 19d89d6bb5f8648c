/*
 * Runs six threads against one service to show that table lookups, hashed fetches and property
 * writes can overlap. Table names are collected first on the main thread, then each thread fills
 * its own slots of the result vectors, which are compared once all threads are done.
 */
#include "db/DbConstants.h"
#include "support/SettingsDbFixture.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

using namespace libkavro;

namespace {

// Several threads share one service: first uses of the table cache, lookups and writes all at once.
TEST(DbServiceThreads, SharedServiceServesConcurrentLookupsAndWrites) {
    kavro_test::SettingsDb settings;
    std::vector<std::string> tableNames;
    // The prepared statement is a temporary, so the loop relies on the cursor to keep alive what
    // it reads from.
    for (dbapi::Cursor cursor =
             settings.db()->prepare("SELECT name FROM sqlite_master WHERE type = 'table'")->exec_query();
         cursor.has_row(); cursor.next()) {
        tableNames.push_back(cursor.string_value(0));
    }
    constexpr int threadCount = 6;
    constexpr int rounds = 20;
    // Both vectors get their full size up front and a thread touches only index t, so no lock is
    // needed.
    std::vector<std::vector<std::shared_ptr<PTable>>> seen(threadCount);
    std::vector<int> failures(threadCount, 0);
    kavro_test::runTogether(threadCount, [&](int t) {
        for (const std::string& name : tableNames) {
            seen[t].push_back(settings.service->getTable(name));
        }
        for (int round = 0; round < rounds; ++round) {
            PObject model(settings.service, TABLE_NAME_CAMERA_MODELS);
            model.fetchByHashedKey("KAVRO ORVAN5 Skotan");
            failures[t] += !model.hasData() || model.getDataMap()[COL_MODEL_ID].int_value() != 25;

            PObject property(settings.service, TABLE_NAME_PROPERTIES);
            // One key per thread means the first round inserts a row and later rounds overwrite
            // it, leaving six rows that hold "19".
            property.getDataMap()[COL_KEY] = dbapi::Value("thread" + std::to_string(t));
            property.getDataMap()[COL_VALUE] = dbapi::Value(std::to_string(round));
            property.update();
            failures[t] += settings.service->getTable("setting_aperture")->getRowCount() != 117;
        }
    });
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
        // Comparing shared pointers compares identity, so equal lists mean one table object per
        // name.
        EXPECT_EQ(seen[t], seen[0]) << "thread " << t << " got other table objects";
    }
    auto properties = settings.service->getTable(TABLE_NAME_PROPERTIES)->getAll();
    ASSERT_EQ(properties.size(), static_cast<std::size_t>(threadCount));
    for (PObject& row : properties) {
        EXPECT_EQ(row.getDataMap()[COL_VALUE].string_value(), std::to_string(rounds - 1));
    }
}

} // namespace
