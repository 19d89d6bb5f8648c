#include "ShellLog.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <vector>

std::shared_ptr<spdlog::logger> shellLogger() {
    if (auto main = spdlog::get("main")) {
        return main;
    }
    // Not registered: "main" may be made later, and this one must not take its name.
    static const auto fallback =
        std::make_shared<spdlog::logger>("kavro-tether-shell", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return fallback;
}

void startShellLog(const std::string& path) {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
    } catch (const spdlog::spdlog_ex& error) {
        sinks.front()->log(
            spdlog::details::log_msg("main", spdlog::level::warn, std::string("no log file: ") + error.what()));
    }
    auto logger = std::make_shared<spdlog::logger>("main", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::warn);
    spdlog::drop("main");
    spdlog::register_logger(logger);
}
