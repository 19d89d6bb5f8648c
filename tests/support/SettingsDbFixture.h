#pragma once

#include "db/DbServiceImpl.h"
#include "db/PTable.h"
#include "foundation/Logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavro_test {

// A fresh empty folder under the temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavro-db-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return std::filesystem::is_empty(path_); }

private:
    std::filesystem::path path_;
};

// Collects the library's log lines while it is installed.
class LogLines : public libkavro::LogClient {
public:
    void log(libkavro::LogLevel level, const std::string&, const std::string& message) override {
        std::lock_guard lock(mutex_); // guards lines_; log calls may come from any thread
        lines_.push_back({level, message});
    }
    bool contains(libkavro::LogLevel level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& [lineLevel, message] : lines_) {
            if (lineLevel == level && message == text) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<libkavro::LogLevel, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<libkavro::LogLevel, std::string>> lines_;
};

class ScopedLogLines {
public:
    ScopedLogLines() : lines_(std::make_shared<LogLines>()) { libkavro::setLogClient(lines_); }
    ~ScopedLogLines() { libkavro::setLogClient(nullptr); }
    LogLines& operator*() const { return *lines_; }
    LogLines* operator->() const { return lines_.get(); }

private:
    std::shared_ptr<LogLines> lines_;
};

// A settings database built from the embedded script, in memory, named after a temporary folder.
struct SettingsDb {
    TempFolder folder;
    std::shared_ptr<libkavro::DbServiceImpl> service = std::make_shared<libkavro::DbServiceImpl>(folder.path().string());

    SettingsDb() {
        if (!service->initDB()) {
            throw std::runtime_error("initDB failed");
        }
    }
    std::shared_ptr<dbapi::Db> db() const { return service->getDatabase(); }
};

// Standard output of a shell command; fails the test when the command fails.
inline std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace kavro_test
