#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "simbus/Wire.h"
#include "simcam/Camera.h"

namespace simcam::program {

// Thrown for a command line or a command the program cannot follow; the message says which and why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ObjectOption {
    std::string name;
    uint64_t size = 0;
};

struct PropertyOption {
    uint16_t code = 0;
    PtpValue value;
    // The descriptor's form: none, a range or the values a host may choose.
    std::variant<std::monostate, PropertyDesc::Range, std::vector<PtpValue>> form;
};

// The port PTP/IP hosts look for a camera on.
constexpr uint16_t DefaultPtpIpPort = 15740;

// The one camera the program serves, as its command line describes it: on the bus (when a folder is given), over
// PTP/IP (when a port is), or both.
struct ProgramOptions {
    std::filesystem::path bus;
    std::optional<uint16_t> ptpipPort;
    bus::Announcement announcement;
    std::string manufacturer;
    std::string serialNumber = "000000000001";
    std::vector<ObjectOption> objects;
    // The objects the next captures make, oldest first.
    std::vector<ObjectOption> shots;
    uint64_t seed = 1;
    uint16_t format = 0x3801; // EXIF/JPEG
    std::vector<PropertyOption> properties;
    // Operations the camera neither lists nor answers.
    std::vector<uint16_t> withoutOperations;
    // The vendor's paged catalogue (objects at vendor handles), as the camera library lists a camera; live view.
    bool catalogue = false;
    bool liveView = false;
    // --help or -h: print the usage and serve nothing; no other field is read.
    bool help = false;
};

// The maker's USB vendor id as the simulated camera announces it by default.
constexpr uint16_t DefaultVendorId = 0x2E7A;

// Reads the command line (without the program name); `busFromEnvironment` is the bus folder's variable, or
// empty. Throws UsageError.
ProgramOptions parseOptions(const std::vector<std::string>& arguments, const char* busFromEnvironment);
extern const char* const Usage;

// An unsigned number in decimal or, with 0x, hexadecimal, at most `max`; throws UsageError.
uint64_t parseNumber(const std::string& text, uint64_t max);
// "u16:400", "i8:-3", "str:Auto": a property value of the named type.
PtpValue parseTypedValue(const std::string& text);
// `text` read as a value of `dataType`.
PtpValue parseValueOfType(uint16_t dataType, const std::string& text);

} // namespace simcam::program
