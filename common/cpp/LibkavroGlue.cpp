#include "LibkavroGlue.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::shared_ptr<spdlog::logger> makeConsoleLogger(const std::string& name) {
    auto console = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    console->set_level(spdlog::level::debug);
    return console;
}

// The log file at `path`, opened to append, made with its folders when missing. A FIFO, a folder or a device there
// is refused without waiting on it (a FIFO's open would wait for a reader). Throws std::runtime_error saying why.
std::FILE* openLogFile(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    const int openError = errno;
    struct stat found {};
    if (fd < 0 ? ::stat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)
               : ::fstat(fd, &found) != 0 || !S_ISREG(found.st_mode)) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("not a regular file");
    }
    if (fd < 0) throw std::runtime_error(std::strerror(openError));
    ::fcntl(fd, F_SETFL, O_APPEND); // writes to a regular file may block as any file's do
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::strerror(error));
    }
    return file;
}

// The log file through a descriptor opened here, so that what was judged a file is what is written to. It rotates as
// spdlog's rotating file sink does, under its names: past `bound.bytes` the file becomes "<name>.1<ext>", an earlier
// "<name>.1<ext>" becomes "<name>.2<ext>" and so on, the oldest past `bound.files` is dropped, and a fresh file goes
// on at the log's own name.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogFileSink(std::string path, std::FILE* file, LogFileBound bound)
        : _path(std::move(path)), _file(file), _bound(bound) {
        struct stat found {};
        if (::fstat(::fileno(_file), &found) == 0) _size = static_cast<std::size_t>(found.st_size);
    }
    ~LogFileSink() override {
        if (_file != nullptr) std::fclose(_file);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        if (_size > 0 && _size + formatted.size() > _bound.bytes) _rotate();
        if (_file == nullptr) return;
        std::fwrite(formatted.data(), 1, formatted.size(), _file);
        _size += formatted.size();
    }
    void flush_() override {
        if (_file != nullptr) std::fflush(_file);
    }

private:
    void _rotate() {
        std::fclose(_file);
        _file = nullptr;
        using Rotating = spdlog::sinks::rotating_file_sink_mt;
        for (std::size_t index = _bound.files; index > 0; --index) {
            const std::string from = index == 1 ? _path : Rotating::calc_filename(_path, index - 1);
            std::rename(from.c_str(), Rotating::calc_filename(_path, index).c_str());
        }
        try {
            _file = openLogFile(_path);
        } catch (const std::runtime_error&) {
            // Nowhere to write until the program starts again: the console still has every line.
        }
        _size = 0;
    }

    const std::string _path;
    std::FILE* _file;
    const LogFileBound _bound;
    std::size_t _size = 0;
};

std::atomic<std::chrono::milliseconds::rep> answerTimeoutMs{std::chrono::milliseconds(std::chrono::minutes(3)).count()};

} // namespace

// Not registered, so that "main" stays free for setupLogger.
std::shared_ptr<spdlog::logger> logger = makeConsoleLogger("console");

const std::string pluginVersion = "2.3.2";

void setupLogger(const std::string& logFilePath, LogFileBound bound) {
    try {
        std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
        std::optional<std::string> fileError;
        try {
            sinks.push_back(std::make_shared<LogFileSink>(logFilePath, openLogFile(logFilePath), bound));
        } catch (const std::runtime_error& error) {
            fileError = error.what();
        }
        auto main = std::make_shared<spdlog::logger>("main", sinks.begin(), sinks.end());
        spdlog::drop("main");
        spdlog::register_logger(main);
        spdlog::set_default_logger(main);
        spdlog::set_level(spdlog::level::debug);
        spdlog::flush_on(spdlog::level::warn);
        logger = main;
        if (fileError) logger->error("cannot open the log file {}: {}", logFilePath, *fileError);

        const std::string stars(33, '*');
        logger->info("");
        logger->info(stars);
        logger->info("kavro-tether v{} started", pluginVersion);
        logger->info(stars);
        logger->info("");
        spdlog::flush_every(std::chrono::seconds(1));
    } catch (const spdlog::spdlog_ex& error) {
        logger->error("cannot set up the application log: {}", error.what());
    }
}

void Logger::log(libkavro::LogLevel level, const std::string& tag, const std::string& message) {
    if (tag == libkavro::DefaultLogTag) {
        logger->info("LIBKAVRO: {}", message);
        return;
    }
    // The application's own parts that log through the library (the USB transport and its bridge) keep their level.
    constexpr std::array<spdlog::level::level_enum, 6> levels{spdlog::level::trace, spdlog::level::debug,
                                                              spdlog::level::info,  spdlog::level::warn,
                                                              spdlog::level::err,   spdlog::level::critical};
    const auto index = static_cast<size_t>(level);
    logger->log(index < levels.size() ? levels[index] : spdlog::level::info, "{}: {}", tag, message);
}

std::chrono::milliseconds libkavroAnswerTimeout() { return std::chrono::milliseconds(answerTimeoutMs.load()); }

void setLibkavroAnswerTimeout(std::chrono::milliseconds timeout) { answerTimeoutMs = timeout.count(); }

void ProgressCallbackImpl::onUpdate(const libkavro::ProgressUpdate& update) {
    const bool final = update.status != libkavro::ProgressUpdateStatus::IN_PROGRESS;
    {
        std::lock_guard lock(_mutex);
        _updates.push_back(update);
        if (final) _finalUpdate = update;
    }
    if (final) _finished.notify_all();
}

libkavro::ProgressUpdate ProgressCallbackImpl::blockUntilFinished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    if (!_finished.wait_for(lock, timeout, [this] { return _finalUpdate.has_value(); }))
        throw std::runtime_error("Progress Callback timeout");
    return *_finalUpdate;
}

std::vector<libkavro::ProgressUpdate> ProgressCallbackImpl::updates() const {
    std::lock_guard lock(_mutex);
    return _updates;
}

std::optional<libkavro::ProgressUpdate> ProgressCallbackImpl::finalUpdate() const {
    std::lock_guard lock(_mutex);
    return _finalUpdate;
}

void LibkavroCallback::onResult(const libkavro::Result& result) {
    {
        std::lock_guard lock(_mutex);
        _result = result;
    }
    _called.notify();
}

bool LibkavroCallback::waitForCall() {
    const auto limit = libkavroAnswerTimeout();
    if (_called.wait_for(limit.count())) return true;
    logger->warn("LibkavroCallback: no answer from libkavro within {}ms", limit.count());
    return false;
}

libkavro::Result LibkavroCallback::getResult() const {
    std::lock_guard lock(_mutex);
    return _result;
}
