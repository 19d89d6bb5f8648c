// The simulated camera as a program: one camera on the simulated USB bus, over PTP/IP, or both, scripted by its
// command line and by commands on standard input. Standard output says what a test or a demonstration needs to
// judge the host: the socket attached or removed, the port listened on and each host's session, and each served
// object with its MD5.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ProgramOptions.h"
#include "simcam/CaptureOperations.h"
#include "simcam/CatalogueOperations.h"
#include "simcam/LiveViewOperations.h"
#include "simcam/Md5Text.h"
#include "simcam/PtpIpServer.h"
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

// Lines come from the command thread and the network's threads; each goes out whole.
std::mutex sayMutex; // guards standard output; a leaf lock

void say(const std::string& line) {
    std::lock_guard lock(sayMutex);
    std::cout << line << std::endl; // flushed: a script waits for each line
}

std::string hex(uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

// A property's value as the command line writes it: a number in its type's sign, a text, or the elements of an
// array between commas.
std::string valueText(const PtpValue& value) {
    const auto number = [&value](uint64_t bits) {
        const size_t width = ptpElementWidth(value.dataType & ~dt::ARRAY);
        const bool isSigned = (value.dataType & 0x1) == 1; // INT8, INT16, ... have odd codes
        if (!isSigned || width == 0) return std::to_string(bits);
        const auto shift = static_cast<unsigned>(64 - 8 * width);
        return std::to_string(static_cast<int64_t>(bits << shift) >> shift);
    };
    if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
    if (const auto* bits = std::get_if<uint64_t>(&value.value)) return number(*bits);
    std::string joined;
    for (const uint64_t element : std::get<std::vector<uint64_t>>(value.value)) {
        if (!joined.empty()) joined += ',';
        joined += number(element);
    }
    return joined;
}

std::string noticeLine(const PtpIpServer::Notice& notice) {
    switch (notice.kind) {
    case PtpIpServer::Notice::Kind::SESSION_OPENED: return "ptpip session " + notice.text;
    case PtpIpServer::Notice::Kind::SESSION_CLOSED: return "ptpip closed " + notice.text;
    case PtpIpServer::Notice::Kind::HANDSHAKE_FAILED: return "ptpip failed " + notice.text;
    }
    return "ptpip " + notice.text;
}

// The camera's device on the bus; a place another device already holds is refused, never taken over.
std::unique_ptr<bus::BusServer> attachAt(std::shared_ptr<Camera> camera, const ProgramOptions& options) {
    try {
        return std::make_unique<bus::BusServer>(std::move(camera), options.bus, options.announcement);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::file_exists) throw;
        const auto place = options.bus / bus::BusServer::socketName(options.announcement.locationId);
        throw std::runtime_error("the bus location " + place.string() +
                                 " is taken (another simcam serves it); give another --location-id");
    }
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
        if (options.catalogue) registerCatalogueOperations(*_camera);
        if (options.liveView) registerLiveViewOperations(*_camera);
        for (const uint16_t code : options.withoutOperations) _camera->removeOperation(code);
        for (const auto& property : options.properties) _defineProperty(property);
        // The card is whole before anyone is served: a host that connects at "attached" or "ptpip listening" finds
        // every object of the command line.
        for (const auto& object : options.objects) _addObject(object.name, object.size);
        for (const auto& shot : options.shots) _addShot(shot.name, shot.size);
        if (!options.bus.empty()) {
            std::filesystem::create_directories(options.bus);
            _server = attachAt(_camera, options);
            say("attached " + _server->socketPath().string());
        }
        if (options.ptpipPort) {
            PtpIpServer::Options network;
            network.port = *options.ptpipPort;
            network.friendlyName = options.announcement.productName;
            network.onNotice = [](const PtpIpServer::Notice& notice) { say(noticeLine(notice)); };
            _network = std::make_unique<PtpIpServer>(_camera, std::move(network));
            say("ptpip listening 127.0.0.1:" + std::to_string(_network->port()));
        }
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
            if (_server && _server->attached()) {
                _server->unplug();
                say("removed " + _server->socketPath().string());
            } else if (!_server && _camera->isPlugged()) {
                _camera->unplug();
                say("unplugged");
            }
        } else if (command == "plug") {
            if (_server && !_server->attached()) {
                _server->plugIn();
                say("attached " + _server->socketPath().string());
            } else if (!_server && !_camera->isPlugged()) {
                _camera->plugIn();
                say("plugged");
            }
        } else if (command == "value") {
            if (arguments.size() != 1) throw UsageError("value CODE");
            const auto code = static_cast<uint16_t>(parseNumber(arguments[0], UINT16_MAX));
            const CameraState state = _camera->snapshot();
            const auto found = state.properties.find(code);
            if (found == state.properties.end()) throw UsageError("no property " + arguments[0]);
            say("value " + hex(code) + " " + valueText(found->second.current));
        } else if (command == "operations") {
            if (!arguments.empty()) throw UsageError("operations takes nothing");
            std::map<uint16_t, size_t> counts;
            for (const auto& container : _camera->received()) {
                if (container.type == ContainerType::COMMAND) ++counts[container.code];
            }
            std::string line = "operations";
            for (const auto& [code, count] : counts) line += " " + hex(code) + ":" + std::to_string(count);
            say(line);
        } else {
            throw UsageError("unknown command " + command);
        }
        return true;
    }

private:
    void _defineProperty(const PropertyOption& option) {
        PropertyDesc property;
        property.code = option.code;
        property.factoryDefault = option.value;
        property.current = option.value;
        property.form = option.form;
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
        if (_options.catalogue) {
            // A vendor handle: storage nibble 8, the object's number, the file kind (2 JPG, 1 raw); and a date of
            // its own, which the library's ids of an image need.
            const uint32_t number = ++_catalogued;
            object.handle = 0x80000000 | (number << 4) | (object.format == 0x3801 ? 2 : 1);
            char date[32];
            std::snprintf(date, sizeof date, "20240101T%02u%02u%02u.0", number / 3600 % 24, number / 60 % 60,
                          number % 60);
            object.captureDate = date;
        }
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
    uint32_t _catalogued = 0; // objects given vendor handles
    std::shared_ptr<Camera> _camera = std::make_shared<Camera>();
    std::unique_ptr<bus::BusServer> _server; // on the bus, when a folder was given
    std::unique_ptr<PtpIpServer> _network;   // over PTP/IP, when a port was given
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
    if (options.help) {
        std::cout << Usage;
        return 0;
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
