#include "HostScript.h"

#include "ElementText.h"

#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace tether_host {
namespace {

using namespace std::chrono;

// Options of a command line: key=value words; "data=" takes the rest of the line.
struct Options {
    std::optional<std::int32_t> id;
    double within = 10;
    std::string data;
};

Options parseOptions(std::istringstream& words) {
    Options options;
    std::string word;
    while (words >> word) {
        if (word.starts_with("id=")) {
            options.id = std::stoi(word.substr(3));
        } else if (word.starts_with("within=")) {
            options.within = std::stod(word.substr(7));
        } else if (word.starts_with("data=")) {
            std::string rest;
            std::getline(words, rest);
            options.data = word.substr(5) + rest;
        } else {
            throw std::invalid_argument("unknown option " + word);
        }
    }
    return options;
}

TetherHost::Clock::time_point deadlineAfter(double seconds) {
    return TetherHost::Clock::now() + duration_cast<TetherHost::Clock::duration>(duration<double>(seconds));
}

std::vector<std::byte> bytesOfHex(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::byte>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Runs one command; returns the failure text, empty on success.
std::string runCommand(TetherHost& host, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "send") {
        std::int32_t id = 0;
        std::string name;
        if (!(words >> id >> name)) {
            return "send needs an id and a name";
        }
        std::string rest;
        std::getline(words, rest);
        const auto data = rest.find_first_not_of(" \t") == std::string::npos ? nullptr : elementFromText(rest);
        return host.send(id, name, data.get()) ? "" : "the program no longer reads its input";
    }
    if (command == "raw") {
        std::string rest;
        std::getline(words, rest);
        return host.sendRaw(bytesOfHex(rest)) ? "" : "the program no longer reads its input";
    }
    if (command == "close") {
        host.closeInput();
        return "";
    }
    if (command == "expect") {
        std::string name;
        if (!(words >> name)) {
            return "expect needs a name";
        }
        const Options options = parseOptions(words);
        const std::string data = options.data.empty() ? "" : elementText(*elementFromText(options.data));
        const auto* frame = host.expect(
            [&](const HostFrame& frame) {
                return frame.nameText() == name && (!options.id || frame.id == *options.id) &&
                       (data.empty() || (frame.data && elementText(*frame.data) == data));
            },
            deadlineAfter(options.within));
        return frame != nullptr ? "" : "no frame " + name + " came";
    }
    if (command == "exit") {
        int expected = 0;
        if (!(words >> expected)) {
            return "exit needs a status";
        }
        const Options options = parseOptions(words);
        const auto status = host.waitForExit(deadlineAfter(options.within));
        if (!status) {
            return "the program still runs";
        }
        return *status == expected ? "" : "the program ended with status " + std::to_string(*status);
    }
    return "unknown command " + command;
}

} // namespace

bool runHostScript(TetherHost& host, std::istream& script, std::ostream& out, std::string& failure) {
    std::size_t printed = 0;
    auto printNewFrames = [&] {
        const auto lines = host.frameLines();
        for (; printed < lines.size(); ++printed) {
            out << "< " << lines[printed] << '\n';
        }
        out.flush();
    };
    std::string line;
    for (int number = 1; std::getline(script, line); ++number) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        std::string problem;
        try {
            problem = runCommand(host, line.substr(first));
        } catch (const std::exception& error) {
            problem = error.what();
        }
        printNewFrames();
        if (!problem.empty()) {
            failure = "line " + std::to_string(number) + " (" + line.substr(first) + "): " + problem;
            return false;
        }
    }
    printNewFrames();
    return true;
}

} // namespace tether_host
