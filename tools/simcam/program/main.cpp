// The simulated camera as a program: one camera on the simulated USB bus, scripted by its command line and by
// commands on standard input. Standard output says what a test or a demonstration needs to judge the host: the
// socket attached or removed, and each served object with its MD5.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramOptions.h"
#include "simcam/Bytes.h"
#include "simcam/CaptureOperations.h"
#include "simcam/SeededBytes.h"
#include "simcam/VendorOperations.h"
#include "simcam/bus/BusServer.h"

using namespace simcam;
using namespace simcam::program;

namespace {

std::string md5OfSeeded(uint64_t seed, uint64_t size) {
    Md5Text digest;
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t offset = 0; offset < size;) {
        const auto count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - offset));
        fillSeeded(seed, offset, std::span(chunk.data(), count));
        digest.update(std::span(chunk.data(), count));
        offset += count;
    }
    return digest.finish();
}

void say(const std::string& line) {
    std::cout << line << std::endl; // flushed: a script waits for each line
}

class Program {
public:
    explicit Program(const ProgramOptions& options) : _options(options), _nextSeed(options.seed) {
        DeviceInfo info;
        info.manufacturer = options.manufacturer;
        info.model = options.announcement.productName;
        info.serialNumber = options.serialNumber;
        _camera->setDeviceInfo(info);
        _camera->addStorage(StorageInfo{});
        registerCaptureOperations(*_camera);
        registerVendorOperations(*_camera); // the vendor session the library opens on connecting
        for (const auto& property : options.properties) _defineProperty(property.code, property.value);
        std::filesystem::create_directories(options.bus);
        _server = std::make_unique<bus::BusServer>(_camera, options.bus, options.announcement);
        say("attached " + _server->socketPath().string());
        for (const auto& object : options.objects) _addObject(object.name, object.size);
        for (const auto& shot : options.shots) _addShot(shot.name, shot.size);
    }

    // One command line; throws UsageError for one it cannot follow. False for "quit".
    bool run(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        if (!(words >> command)) return true;
        std::vector<std::string> arguments;
        for (std::string word; words >> word;) arguments.push_back(word);
        if (command == "quit") return false;
        if (command == "event") {
            if (arguments.empty() || arguments.size() > 4) throw UsageError("event CODE [PARAM...] (at most 3)");
            std::vector<uint32_t> params;
            for (size_t i = 1; i < arguments.size(); ++i) {
                params.push_back(static_cast<uint32_t>(parseNumber(arguments[i], UINT32_MAX)));
            }
            _camera->raiseEvent(static_cast<uint16_t>(parseNumber(arguments[0], UINT16_MAX)), params);
        } else if (command == "property") {
            // The value is the rest of the line, so a text value may hold spaces.
            std::istringstream rest(line);
            std::string skip, value;
            rest >> skip >> skip >> std::ws;
            std::getline(rest, value);
            if (arguments.size() < 2) throw UsageError("property CODE VALUE");
            _setProperty(static_cast<uint16_t>(parseNumber(arguments[0], UINT16_MAX)), value);
        } else if (command == "object") {
            if (arguments.size() != 2) throw UsageError("object NAME SIZE");
            _addObject(arguments[0], parseNumber(arguments[1], UINT64_MAX));
        } else if (command == "shot") {
            if (arguments.size() != 2) throw UsageError("shot NAME SIZE");
            _addShot(arguments[0], parseNumber(arguments[1], UINT64_MAX));
        } else if (command == "unplug") {
            if (_server->attached()) {
                _server->unplug();
                say("removed " + _server->socketPath().string());
            }
        } else if (command == "plug") {
            if (!_server->attached()) {
                _server->plugIn();
                say("attached " + _server->socketPath().string());
            }
        } else {
            throw UsageError("unknown command " + command);
        }
        return true;
    }

private:
    void _defineProperty(uint16_t code, const PtpValue& value) {
        PropertyDesc property;
        property.code = code;
        property.factoryDefault = value;
        property.current = value;
        _camera->addProperty(std::move(property));
    }

    // Sets the value as the camera itself would and tells the host with DevicePropChanged.
    void _setProperty(uint16_t code, const std::string& text) {
        std::optional<uint16_t> dataType;
        const CameraState state = _camera->snapshot();
        if (const auto found = state.properties.find(code); found != state.properties.end()) {
            dataType = found->second.dataType();
        }
        const PtpValue value = dataType ? parseValueOfType(*dataType, text) : parseTypedValue(text);
        _camera->update([&](CameraState& state) {
            auto& property = state.properties[code];
            if (!dataType) {
                property.code = code;
                property.factoryDefault = value;
            }
            property.current = value;
            state.queueEvent(ev::DevicePropChanged, {code});
        });
    }

    void _addObject(const std::string& name, uint64_t size) {
        ObjectEntry object;
        object.filename = name;
        object.size = size;
        object.seed = _nextSeed++;
        object.format = _options.format;
        const uint32_t handle = _camera->addObject(object);
        say("object " + std::to_string(handle) + " " + name + " " + std::to_string(size) + " " +
            md5OfSeeded(object.seed, size));
    }

    // The object the next capture makes, after those already scripted.
    void _addShot(const std::string& name, uint64_t size) {
        ObjectEntry object;
        object.filename = name;
        object.size = size;
        object.seed = _nextSeed++;
        object.format = _options.format;
        _camera->update([&](CameraState& state) { state.capture.nextObjects.push_back(object); });
        say("shot " + name + " " + std::to_string(size) + " " + md5OfSeeded(object.seed, size));
    }

    const ProgramOptions& _options;
    uint64_t _nextSeed;
    std::shared_ptr<Camera> _camera = std::make_shared<Camera>();
    std::unique_ptr<bus::BusServer> _server;
};

} // namespace

int main(int argc, char** argv) {
    ProgramOptions options;
    try {
        options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), std::getenv(bus::BusFolderVariable));
    } catch (const UsageError& error) {
        std::cerr << "simcam: " << error.what() << "\n" << Usage;
        return 2;
    }
    try {
        Program program(options);
        for (std::string line; std::getline(std::cin, line);) {
            try {
                if (!program.run(line)) break;
            } catch (const UsageError& error) {
                std::cerr << "simcam: " << error.what() << "\n";
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "simcam: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
