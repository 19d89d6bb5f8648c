// Building the settings database at start, against the sqlite3 shell running the same script.
#include "db/DatabaseScript.h"
#include "db/DbServiceImpl.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path scriptFile() {
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / "kavro-bench-settings.sql";
        std::ofstream(file, std::ios::binary) << libkavro::DATABASE_SCRIPT;
        return file;
    }();
    return path;
}

// What the library does at every start: open, run the script statement by statement, number the values.
void BM_ServiceInitDB(benchmark::State& state) {
    const std::string folder = std::filesystem::temp_directory_path().string();
    for (auto _ : state) {
        auto service = std::make_shared<libkavro::DbServiceImpl>(folder);
        if (!service->initDB()) {
            state.SkipWithError("initDB failed");
            break;
        }
        benchmark::DoNotOptimize(service);
    }
}
BENCHMARK(BM_ServiceInitDB)->Unit(benchmark::kMillisecond);

// The script alone, statement by statement, without the numbering.
void BM_ScriptOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto db = dbapi::Db::open_memory();
        libkavro::DbServiceImpl::runScript(*db, libkavro::DATABASE_SCRIPT);
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_ScriptOnly)->Unit(benchmark::kMillisecond);

// The floor: the sqlite3 shell running the same script into an in-memory database (process start included).
void BM_Sqlite3Shell(benchmark::State& state) {
    const std::string command = "sqlite3 :memory: < '" + scriptFile().string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
    }
}
BENCHMARK(BM_Sqlite3Shell)->Unit(benchmark::kMillisecond);

// The shell's start alone, to subtract from the figure above.
void BM_Sqlite3ShellStartOnly(benchmark::State& state) {
    for (auto _ : state) {
        if (std::system("sqlite3 :memory: < /dev/null") != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
    }
}
BENCHMARK(BM_Sqlite3ShellStartOnly)->Unit(benchmark::kMillisecond);

} // namespace
