/*
 * Carries out a host script line by line: runHostScript hands each command to ScriptRunner::run,
 * prints what has arrived since, and stops at the first command that returns a failure text or
 * throws. Commands act on the host under test or on a camera program started on demand. The runner
 * keeps state between lines: the camera, the last expected frame of each name, and how far frames
 * and camera lines are printed. So order matters: camera comes before the commands that talk to
 * it, and check-file after an expect of fileDownloadComplete.
 */
#include "HostScript.h"

#include "DoDozORTable.h"
#include "ElementText.h"
#include "LineProgram.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <istream>
#include <map>
#include <md5.h>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace tether_host {
namespace {

using namespace std::chrono;

// Options of a command line: key=value words; "data=" takes the rest of the line.
struct Options {
    // Unset lets a frame with any id match.
    std::optional<std::int32_t> id;
    double within = 10;
    std::string data;
};

// Reads words until the line ends or data= takes what is left, so other options must stand before
// data=. A number that does not parse throws out of std::stoi or std::stod, and runHostScript
// makes that the line's failure text.
Options parseOptions(std::istringstream& words) {
    Options options;
    std::string word;
    while (words >> word) {
        if (word.starts_with("id=")) {
            options.id = std::stoi(word.substr(3));
        } else if (word.starts_with("within=")) {
            options.within = std::stod(word.substr(7));
        } else if (word.starts_with("data=")) {
            // An element may hold blanks, at which reading by words would split it: data={a = 1}
            // comes as the word data={a and the rest " = 1}", joined again here.
            std::string rest;
            std::getline(words, rest);
            options.data = word.substr(5) + rest;
        } else {
            throw std::invalid_argument("unknown option " + word);
        }
    }
    return options;
}

// Fractions count: 0.5 gives a point half a second from now.
TetherHost::Clock::time_point deadlineAfter(double seconds) {
    return TetherHost::Clock::now() + duration_cast<TetherHost::Clock::duration>(duration<double>(seconds));
}

// Gathers the digits first, so blanks may fall anywhere, even inside a pair: "0 0ff" becomes 00ff
// and then the bytes 0x00 and 0xff. No digits give no bytes.
std::vector<std::byte> bytesOfHex(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    // Checked before pairing, as the last substr would otherwise yield a single digit and pass for
    // a byte.
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::byte>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Goes on from where the last >> stopped. Leading blanks are dropped, those inside and at the end
// stay.
std::string restOfLine(std::istringstream& words) {
    std::string rest;
    std::getline(words, rest);
    const auto first = rest.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : rest.substr(first);
}

// The MD5 of a file as 32 hex digits, read in pieces; empty when it cannot be read.
std::string md5OfFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    MD5_CTX context;
    MD5Init(&context);
    std::vector<char> chunk(1 << 20);
    // A short last read puts the stream in a failed state although its bytes count, hence the look
    // at gcount. A file of 1.5 MiB gives a full chunk, then 512 KiB from a failed read, then 0
    // bytes, which ends the loop.
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0) {
        MD5Update(&context, reinterpret_cast<const std::uint8_t*>(chunk.data()),
                  static_cast<std::size_t>(file.gcount()));
    }
    std::uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &context);
    std::string text;
    char hex[3];
    for (const std::uint8_t byte : digest) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

// Runs the commands of one script and holds what they share. The host, the stream and the camera
// setting are kept as references, so all three must outlive it.
class ScriptRunner {
public:
    ScriptRunner(TetherHost& host, std::ostream& out, const CameraSetting& camera)
        : _host(host), _out(out), _cameraSetting(camera) {}

    // Runs one command; returns the failure text, empty on success.
    std::string run(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        // A command for the other kind of link counts as a success without being parsed; otherwise
        // the rest of the line runs as a command of its own. Over named pipes "stdio-only close"
        // does nothing and "pipes-only close" closes the input.
        if (command == "pipes-only" || command == "stdio-only") {
            if ((command == "pipes-only") != _host.usesPipes()) {
                return "";
            }
            return run(restOfLine(words));
        }
        if (command == "send") {
            std::int32_t id = 0;
            std::string name;
            if (!(words >> id >> name)) {
                return "send needs an id and a name";
            }
            const std::string rest = restOfLine(words);
            const auto data = rest.empty() ? nullptr : elementFromText(rest);
            return _host.send(id, name, data.get()) ? "" : "the program no longer reads its input";
        }
        if (command == "raw") {
            return _host.sendRaw(bytesOfHex(restOfLine(words))) ? "" : "the program no longer reads its input";
        }
        if (command == "close") {
            _host.closeInput();
            return "";
        }
        if (command == "expect") {
            std::string name;
            if (!(words >> name)) {
                return "expect needs a name";
            }
            const Options options = parseOptions(words);
            // Parsed and written again so that spelling does not matter: {b = 1, a = 2} and {a =
            // 2, b = 1} both come out in key order. A malformed element throws here, before any
            // waiting.
            const std::string data = options.data.empty() ? "" : elementText(*elementFromText(options.data));
            const auto* frame = _host.expect(
                [&](const HostFrame& frame) {
                    // A condition left out is skipped. Once data is given, a frame that carries no
                    // element does not match, even for data=nil.
                    return frame.nameText() == name && (!options.id || frame.id == *options.id) &&
                           (data.empty() || (frame.data && elementText(*frame.data) == data));
                },
                deadlineAfter(options.within));
            if (frame == nullptr) {
                return "no frame " + name + " came";
            }
            // A later frame of the same name replaces the earlier one. The pointer is not owned
            // here, so the frame must stay in place for check-file to read.
            _lastExpected[name] = frame;
            return "";
        }
        if (command == "exit") {
            int expected = 0;
            if (!(words >> expected)) {
                return "exit needs a status";
            }
            const Options options = parseOptions(words);
            const auto status = _host.waitForExit(deadlineAfter(options.within));
            if (!status) {
                return "the program still runs";
            }
            return *status == expected ? "" : "the program ended with status " + std::to_string(*status);
        }
        if (command == "camera") {
            if (_cameraSetting.program.empty()) {
                return "no camera program was given";
            }
            // Nothing clears _camera before finish, so a script can start one camera, even when
            // that program has already ended.
            if (_camera) {
                return "the camera runs already";
            }
            std::vector<std::string> arguments;
            for (std::string word; words >> word;) {
                arguments.push_back(word);
            }
            _camera = std::make_unique<LineProgram>(_cameraSetting.program, arguments, _cameraSetting.environment);
            return "";
        }
        if (command == "camera-send") {
            if (!_camera) {
                return "no camera runs";
            }
            return _camera->sendLine(restOfLine(words)) ? "" : "the camera no longer reads its input";
        }
        if (command == "camera-expect") {
            if (!_camera) {
                return "no camera runs";
            }
            std::string text;
            std::string word;
            double within = 10;
            // within= may stand anywhere among the words; the others are joined by single blanks.
            // "shot  a within=3" waits up to 3 seconds for a line that starts with "shot a". With
            // no words the prefix is empty and fits any line.
            while (words >> word) {
                if (word.starts_with("within=")) {
                    within = std::stod(word.substr(7));
                } else {
                    text += (text.empty() ? "" : " ") + word;
                }
            }
            return _camera->expectLine(text, deadlineAfter(within)) ? "" : "no camera line " + text + " came";
        }
        if (command == "check-file") {
            return _checkFile();
        }
        return "unknown command " + command;
    }

    // The two counters mark where the last call stopped, which relies on both lists only growing
    // at their end. Frames go first, so the output does not tell how frames and camera lines were
    // interleaved.
    void printNew() {
        const auto lines = _host.frameLines();
        for (; _printedFrames < lines.size(); ++_printedFrames) {
            _out << "< " << lines[_printedFrames] << '\n';
        }
        if (_camera) {
            const auto cameraLines = _camera->lines();
            for (; _printedCameraLines < cameraLines.size(); ++_printedCameraLines) {
                _out << "camera: " << cameraLines[_printedCameraLines] << '\n';
            }
        }
        _out.flush();
    }

    void finish() {
        printNew();
        if (_camera) {
            _camera.reset(); // ends it: it quits at the end of its input
        }
    }

private:
    std::string _checkFile() {
        const auto found = _lastExpected.find("fileDownloadComplete");
        if (found == _lastExpected.end()) {
            return "no fileDownloadComplete was expected yet";
        }
        // A frame without data and one whose data is not a table both give null here, and end as
        // the empty path below.
        const auto* table = dynamic_cast<const DoDozORTable*>(found->second->data.get());
        const DoDozOR* pathElement = table ? table->elementForKey("file_path") : nullptr;
        const std::string path = pathElement ? std::string(*pathElement) : std::string();
        if (path.empty()) {
            return "fileDownloadComplete names no file_path";
        }
        std::error_code error;
        // The error_code form lets a missing file become a failure text that names the path, where
        // the other form would throw.
        const auto size = std::filesystem::file_size(path, error);
        if (error) {
            return "cannot read " + path + ": " + error.message();
        }
        const std::string md5 = md5OfFile(path);
        _out << "= file " << path << " " << size << " " << md5 << '\n';
        if (!_camera) {
            return "";
        }
        for (const auto& line : _camera->lines()) {
            // "object HANDLE NAME SIZE MD5" for one on the card, "shot NAME SIZE MD5" for one a capture makes
            if ((line.starts_with("object ") || line.starts_with("shot ")) && line.ends_with(" " + md5)) {
                _out << "= camera " << line << '\n';
                return "";
            }
        }
        return "the camera served no object with the MD5 of " + path;
    }

    TetherHost& _host;
    std::ostream& _out;
    const CameraSetting& _cameraSetting;
    std::unique_ptr<LineProgram> _camera;
    std::map<std::string, const HostFrame*> _lastExpected;
    std::size_t _printedFrames = 0;
    std::size_t _printedCameraLines = 0;
};

} // namespace

bool runHostScript(TetherHost& host, std::istream& script, std::ostream& out, std::string& failure,
                   const CameraSetting& camera) {
    ScriptRunner runner(host, out, camera);
    std::string line;
    // Blank and comment lines count too, since continue still runs the increment; the number in a
    // failure is the line's place in the script.
    for (int number = 1; std::getline(script, line); ++number) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        std::string problem;
        try {
            problem = runner.run(line.substr(first));
        } catch (const std::exception& error) {
            problem = error.what();
        }
        // Comes before the failure is acted on, so the output shows what had arrived by then.
        runner.printNew();
        if (!problem.empty()) {
            failure = "line " + std::to_string(number) + " (" + line.substr(first) + "): " + problem;
            runner.finish();
            return false;
        }
    }
    runner.finish();
    return true;
}

} // namespace tether_host
