/*
 * Turns the output of a child program into whole lines. The child's reader thread hands pieces to
 * _takeOutput and the end to _endOutput while it holds the child's lock; expectLine and lines look
 * at the same store from the driving thread.
 */
#include "LineProgram.h"

namespace tether_host {

// Each environment value becomes a filled optional, so variables can be set this way but not
// removed.
LineProgram::LineProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment)
    : _child(program, arguments,
             std::vector<std::pair<std::string, std::optional<std::string>>>(environment.begin(), environment.end()),
             {.onPiece = [this](const char* bytes, std::size_t count) { _takeOutput(bytes, count); },
              .onEnd = [this] { _endOutput(); }}) {}

// The readers use _partial and _lines until stop has joined them, so it must run before the
// members go.
LineProgram::~LineProgram() { _child.stop(kQuitWait); }

bool LineProgram::sendLine(const std::string& line) {
    const std::string text = line + "\n";
    return _child.write(text.data(), text.size());
}

std::optional<std::string> LineProgram::expectLine(const std::string& prefix, Clock::time_point deadline) {
    std::size_t looked = 0;
    return _child.awaitOutput(
        [&]() -> std::optional<std::string> {
            const std::string* line =
                _lines.take([&](const std::string& candidate) { return candidate.starts_with(prefix); }, looked);
            return line ? std::optional(*line) : std::nullopt;
        },
        deadline);
}

std::vector<std::string> LineProgram::lines() const {
    const auto lock = _child.lock();
    return _lines.all();
}

std::string LineProgram::standardError() const { return _child.standardError(); }

std::optional<int> LineProgram::waitForExit(Clock::time_point deadline) { return _child.waitForExit(deadline); }

void LineProgram::_takeOutput(const char* bytes, std::size_t count) {
    // A piece may end inside a line: "a\nb" and then "c\n" give "a" and "bc".
    _partial.append(bytes, count);
    for (auto end = _partial.find('\n'); end != std::string::npos; end = _partial.find('\n')) {
        _lines.add(_partial.substr(0, end));
        _partial.erase(0, end + 1);
    }
}

void LineProgram::_endOutput() {
    // Keeps a last line that lacks its line feed.
    if (!_partial.empty()) {
        _lines.add(std::move(_partial));
    }
}

} // namespace tether_host
