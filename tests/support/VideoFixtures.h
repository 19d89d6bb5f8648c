#pragma once

#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavro_test {

// The folder of the video fixtures that tests/data/make-video-fixtures.sh makes with ffmpeg, each with its
// ffprobe output beside it. They are made once per version of the script into a folder under the temporary
// folder that every test process shares: ctest runs each test in a process of its own, several at once, so a
// file lock lets one process make them while the others wait.
inline std::filesystem::path videoFixtureFolder() {
    static const std::filesystem::path folder = [] {
        const char* data = std::getenv("KAVRO_TEST_DATA");
        if (!data) throw std::runtime_error("KAVRO_TEST_DATA is not set");
        const std::filesystem::path script = std::filesystem::path(data) / "make-video-fixtures.sh";
        const auto text = readFileBytes(script);
        const size_t version =
            std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        const auto folder =
            std::filesystem::temp_directory_path() / ("kavro-video-fixtures-" + std::to_string(version));

        const int lock = ::open((folder.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + folder.string());
        const auto made = folder / "complete";
        std::string failure;
        if (!std::filesystem::exists(made)) {
            std::filesystem::remove_all(folder);
            const auto output = runCommand(shellQuoted(script.string()) + " " + shellQuoted(folder.string()));
            if (output.status == 0) {
                std::ofstream(made).put('\n');
            } else {
                failure = "make-video-fixtures.sh failed (is ffmpeg installed?): " + output.text;
            }
        }
        ::close(lock);
        if (!failure.empty()) throw std::runtime_error(failure);
        return folder;
    }();
    return folder;
}

// What ffprobe said of one fixture: "streams.0.codec_tag_string" -> "avc1" and so on.
class Probe {
public:
    explicit Probe(const std::filesystem::path& video) {
        std::ifstream in(video.string() + ".probe");
        if (!in) throw std::runtime_error("no ffprobe output for " + video.string());
        for (std::string line; std::getline(in, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) _values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }

    std::optional<std::string> find(const std::string& key) const {
        const auto it = _values.find(key);
        return it == _values.end() ? std::nullopt : std::optional(it->second);
    }
    std::string at(const std::string& key) const {
        const auto value = find(key);
        if (!value) throw std::runtime_error("ffprobe gave no " + key);
        return *value;
    }
    std::string stream(int index, const std::string& key) const {
        return at("streams." + std::to_string(index) + "." + key);
    }

private:
    std::map<std::string, std::string> _values;
};

} // namespace kavro_test
