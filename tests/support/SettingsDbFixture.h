#pragma once

#include "db/DbException.h"
#include "db/DbServiceImpl.h"
#include "db/PTable.h"
#include "foundation/Logging.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro_test {

// Collects the library's log lines while it is installed.
class LogLines : public libkavro::LogClient {
public:
    void log(libkavro::LogLevel level, const std::string&, const std::string& message) override {
        std::lock_guard lock(_mutex); // log calls may come from any thread
        _lines.push_back({level, message});
    }
    bool contains(libkavro::LogLevel level, const std::string& text) const {
        std::lock_guard lock(_mutex);
        for (const auto& [lineLevel, message] : _lines) {
            if (lineLevel == level && message == text) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<libkavro::LogLevel, std::string>> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    mutable std::mutex _mutex; // guards `_lines`; a leaf lock
    std::vector<std::pair<libkavro::LogLevel, std::string>> _lines;
};

class ScopedLogLines {
public:
    ScopedLogLines() : _lines(std::make_shared<LogLines>()) { libkavro::setLogClient(_lines); }
    ~ScopedLogLines() { libkavro::setLogClient(nullptr); }
    LogLines& operator*() const { return *_lines; }
    LogLines* operator->() const { return _lines.get(); }

private:
    std::shared_ptr<LogLines> _lines;
};

// A settings database built from the embedded script, in memory, named after a temporary folder.
struct SettingsDb {
    TempDir folder;
    std::shared_ptr<libkavro::DbServiceImpl> service =
        std::make_shared<libkavro::DbServiceImpl>(folder.path().string());

    SettingsDb() {
        if (!service->initDB()) {
            throw std::runtime_error("initDB failed");
        }
    }
    std::shared_ptr<dbapi::Db> db() const { return service->getDatabase(); }
};

// The message of the database error `call` throws, or "(no exception)".
inline std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const dbapi::db_exception& error) {
        return error.what();
    }
    return "(no exception)";
}

} // namespace kavro_test
