/*
 * Turns the command line into the ProgramOptions that the rest of the program is built from, or
 * throws UsageError with the reason. parseOptions sets the defaults, walks the arguments once from
 * left to right and settles at the end what depends on several of them. Property values pass
 * through one chain: a type name picks a data type, and the data type picks the number parser and
 * its limits. The order of arguments matters in one place, since --choices and --range attach to a
 * property given earlier. The same number and value parsers also serve the commands read from
 * standard input, so a change to what they accept changes both.
 */
#include "ProgramOptions.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>

namespace simcam::program {

namespace {

// The lookup is exact, so "U16" is refused. A type added here also needs a case in
// parseValueOfType, or its values end in the error there.
const std::map<std::string, uint16_t> TypeNames = {
    {"i8", dt::INT8},   {"u8", dt::UINT8},   {"i16", dt::INT16}, {"u16", dt::UINT16},
    {"i32", dt::INT32}, {"u32", dt::UINT32}, {"str", dt::STR},
};

const std::map<std::string, uint16_t> FormatNames = {
    {"jpeg", 0x3801},
    {"tiff", 0x380D},
    {"raw", 0x3000},
};

// The options followed by a value; any other but --no-ptp, --catalogue, --live-view and --ptpip is unknown.
const std::set<std::string> OptionsWithValue = {
    "--bus",         "--name",        "--manufacturer", "--serial", "--vendor-id",    "--product-id",
    "--location-id", "--device-path", "--kind",         "--object", "--shot",         "--seed",
    "--format",      "--property",    "--choices",      "--range",  "--no-operation",
};

// Takes decimal only, with an optional minus: from_chars accepts neither a plus sign, nor leading
// spaces, nor a 0x prefix. "0x10" stops at the x and is refused, although parseNumber would read
// it as 16.
int64_t parseSigned(const std::string& text, int64_t min, int64_t max) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports success on "12abc" and stops at the a, so the end must be compared as
    // well. The limits are checked on the 64-bit value, before it is narrowed: 200 for an i8 is
    // refused instead of wrapping to -56.
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw UsageError("not a number in range: " + text);
    }
    return value;
}

} // namespace

// Goes to standard output for --help and to standard error after a command line that cannot be
// followed. Nothing ties the text to the parsing, so a new option or command has to be added here
// by hand.
const char* const Usage =
    "usage: simcam [options]\n"
    "  -h, --help             print this and exit\n"
    "  --bus DIR              serve on the simulated USB bus in DIR (default: $KAVRO_SIM_USB_BUS)\n"
    "  --ptpip [PORT]         serve over PTP/IP on 127.0.0.1:PORT (default 15740), besides or instead of the bus\n"
    "  --name TEXT            product name and camera model\n"
    "  --manufacturer TEXT    --serial TEXT\n"
    "  --vendor-id N          --product-id N    --location-id N    --device-path TEXT\n"
    "  --kind camera|other    --no-ptp\n"
    "  --object NAME:SIZE     an object on the card (repeatable)\n"
    "  --shot NAME:SIZE       the object the next capture makes (repeatable, in shooting order)\n"
    "  --seed N               seed of the first object's bytes; each next object takes the next seed\n"
    "  --format jpeg|tiff|raw|N   the objects' format\n"
    "  --property CODE=TYPE:VALUE a device property, TYPE one of i8 u8 i16 u16 i32 u32 str (repeatable)\n"
    "  --choices CODE=V,V,...     the values a host may choose for that property\n"
    "  --range CODE=MIN:MAX:STEP  the range a host may set that property in\n"
    "  --no-operation CODE    an operation the camera neither lists nor answers (repeatable)\n"
    "  --catalogue            list the objects by the vendor's paged catalogue: objects take vendor handles\n"
    "  --live-view            serve live view (30 frames a second)\n"
    "Commands on standard input, one a line:\n"
    "  event CODE [PARAM...]  property CODE VALUE  object NAME SIZE  shot NAME SIZE  unplug  plug  quit\n"
    "  value CODE (prints a property's value)  operations (prints how often each operation was asked for)\n";

uint64_t parseNumber(const std::string& text, uint64_t max) {
    uint64_t value = 0;
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    // from_chars does not know the 0x prefix even in base 16, so the digits are handed over
    // without it.
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, value, hex ? 16 : 10);
    // A minus sign is refused because the target is unsigned, so "-1" cannot wrap to a huge
    // number. With UINT64_MAX as the limit, the last test never fires and it is `error` that
    // catches a number too long for 64 bits.
    if (begin == end || error != std::errc() || stop != end || value > max) {
        throw UsageError("not a number in range: " + text);
    }
    return value;
}

// Callers that already know the property's type come here directly, so their text carries no type
// name. Array types and any others without a case are refused.
PtpValue parseValueOfType(uint16_t dataType, const std::string& text) {
    switch (dataType) {
    case dt::STR: return PtpValue::text(text);
    case dt::INT8: return PtpValue::integer(dataType, parseSigned(text, INT8_MIN, INT8_MAX));
    case dt::INT16: return PtpValue::integer(dataType, parseSigned(text, INT16_MIN, INT16_MAX));
    case dt::INT32: return PtpValue::integer(dataType, parseSigned(text, INT32_MIN, INT32_MAX));
    // The unsigned cases stop at 32 bits, so the cast to int64_t loses nothing.
    case dt::UINT8: return PtpValue::integer(dataType, static_cast<int64_t>(parseNumber(text, UINT8_MAX)));
    case dt::UINT16: return PtpValue::integer(dataType, static_cast<int64_t>(parseNumber(text, UINT16_MAX)));
    case dt::UINT32: return PtpValue::integer(dataType, static_cast<int64_t>(parseNumber(text, UINT32_MAX)));
    default: throw UsageError("a property of data type " + std::to_string(dataType) + " cannot be set here");
    }
}

PtpValue parseTypedValue(const std::string& text) {
    // The first colon divides, so a text may hold more of them: "str:a:b" gives the text "a:b".
    const auto colon = text.find(':');
    const auto type = TypeNames.find(text.substr(0, colon));
    // The colon needs its own test: for a bare "u16", substr takes the whole text and the type is
    // found all the same.
    if (colon == std::string::npos || type == TypeNames.end()) throw UsageError("not TYPE:VALUE: " + text);
    return parseValueOfType(type->second, text.substr(colon + 1));
}

namespace {

// Splits `text` at each `separator`.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    // Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part. On
    // the last part `end` is npos, and substr cuts the oversized length down to what is left.
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Gives the property of `--choices` or `--range` ("CODE=...") the form `values` describes, in its own type.
void addForm(ProgramOptions& options, const std::string& option, const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) throw UsageError(option + " is CODE=...");
    const auto code = static_cast<uint16_t>(parseNumber(text.substr(0, equals), UINT16_MAX));
    // Only properties parsed so far are searched, which is why --property must come first on the
    // command line.
    const auto property = std::find_if(options.properties.begin(), options.properties.end(),
                                       [code](const PropertyOption& p) { return p.code == code; });
    if (property == options.properties.end()) throw UsageError(option + " names no --property before it: " + text);
    const uint16_t type = property->value.dataType;
    std::vector<PtpValue> values;
    // For a u16 property, "0x5007=280:560:40" gives the three values 280, 560 and 40, each held to
    // the limits of u16. A comma always divides choices, so a text choice cannot contain one.
    for (const auto& value : split(text.substr(equals + 1), option == "--range" ? ':' : ',')) {
        values.push_back(parseValueOfType(type, value));
    }
    // A scratch descriptor lets allows() judge the current value against the new form before the
    // option's own property is touched.
    PropertyDesc check;
    check.current = property->value;
    if (option == "--range") {
        if (values.size() != 3) throw UsageError("--range is CODE=MIN:MAX:STEP");
        check.form = PropertyDesc::Range{values[0], values[1], values[2]};
    } else {
        check.form = values;
    }
    if (!check.allows(property->value)) throw UsageError("the value of the property does not fit " + option);
    // Replaces any earlier form, so of several --choices and --range for one property the last one
    // counts.
    property->form = check.form;
}

} // namespace

ProgramOptions parseOptions(const std::vector<std::string>& arguments, const char* busFromEnvironment) {
    ProgramOptions options;
    options.announcement.vendorId = DefaultVendorId;
    options.announcement.productId = 0x0001;
    options.announcement.productName = "KAVRO TRODA7";
    options.announcement.locationId = 0x00100001;
    // Set before the arguments are read, so --bus overrides it. An empty variable counts as unset.
    if (busFromEnvironment && *busFromEnvironment) options.bus = busFromEnvironment;
    bool pathGiven = false;

    // A request for the usage wins over whatever else the line holds, as a tool's does.
    if (std::any_of(arguments.begin(), arguments.end(),
                    [](const std::string& a) { return a == "--help" || a == "-h"; })) {
        // Returns before any argument is parsed, so a mistake elsewhere on the line cannot turn
        // the request into an error.
        options.help = true;
        return options;
    }
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--no-ptp") {
            options.announcement.ptp = false;
            continue;
        }
        if (option == "--catalogue" || option == "--live-view") {
            (option == "--catalogue" ? options.catalogue : options.liveView) = true;
            continue;
        }
        if (option == "--ptpip") { // its port may be left out
            // The next argument is the port unless it starts with two dashes: "--ptpip --no-ptp"
            // takes the default port, while "--ptpip abc" fails as a bad number.
            const bool portGiven = i + 1 < arguments.size() && !arguments[i + 1].starts_with("--");
            options.ptpipPort =
                portGiven ? static_cast<uint16_t>(parseNumber(arguments[++i], UINT16_MAX)) : DefaultPtpIpPort;
            continue;
        }
        // Every name in the set needs a branch below, because the chain has no final else: a name
        // without one would swallow its value silently.
        if (!OptionsWithValue.contains(option)) throw UsageError("unknown option " + option);
        if (i + 1 >= arguments.size()) throw UsageError("missing value after " + option);
        // The value is taken as it stands, even if it looks like an option: "--name --no-ptp" sets
        // the name to "--no-ptp".
        const std::string& value = arguments[++i];
        if (option == "--bus") {
            options.bus = value;
        } else if (option == "--name") {
            options.announcement.productName = value;
        } else if (option == "--manufacturer") {
            options.manufacturer = value;
        } else if (option == "--serial") {
            options.serialNumber = value;
        } else if (option == "--vendor-id") {
            options.announcement.vendorId = static_cast<uint16_t>(parseNumber(value, UINT16_MAX));
        } else if (option == "--product-id") {
            options.announcement.productId = static_cast<uint16_t>(parseNumber(value, UINT16_MAX));
        } else if (option == "--location-id") {
            options.announcement.locationId = static_cast<uint32_t>(parseNumber(value, UINT32_MAX));
        } else if (option == "--device-path") {
            options.announcement.devicePath = value;
            pathGiven = true;
        } else if (option == "--kind") {
            if (value != "camera" && value != "other") throw UsageError("--kind is camera or other");
            options.announcement.kind = value == "camera" ? bus::DeviceKind::CAMERA : bus::DeviceKind::OTHER;
        } else if (option == "--object" || option == "--shot") {
            // The last colon divides, so the name may contain others: "a:b.jpg:500" is the name
            // "a:b.jpg" with size 500. An empty name is refused here and an empty size by
            // parseNumber.
            const auto colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0) throw UsageError(option + " is NAME:SIZE");
            (option == "--object" ? options.objects : options.shots)
                .push_back({value.substr(0, colon), parseNumber(value.substr(colon + 1), UINT64_MAX)});
        } else if (option == "--seed") {
            options.seed = parseNumber(value, UINT64_MAX);
        } else if (option == "--format") {
            // Names are tried first, and anything else must be a number of at most 16 bits.
            const auto named = FormatNames.find(value);
            options.format =
                named != FormatNames.end() ? named->second : static_cast<uint16_t>(parseNumber(value, UINT16_MAX));
        } else if (option == "--property") {
            // The first equals sign divides, so a text value may hold more: "0x5001=str:a=b" gives
            // the text "a=b".
            const auto equals = value.find('=');
            if (equals == std::string::npos) throw UsageError("--property is CODE=TYPE:VALUE");
            options.properties.push_back({static_cast<uint16_t>(parseNumber(value.substr(0, equals), UINT16_MAX)),
                                          parseTypedValue(value.substr(equals + 1)),
                                          {}});
        } else if (option == "--choices" || option == "--range") {
            addForm(options, option, value);
        } else if (option == "--no-operation") {
            options.withoutOperations.push_back(static_cast<uint16_t>(parseNumber(value, UINT16_MAX)));
        }
    }
    // Checked after the loop, since the folder may come from the environment or from any place on
    // the line, and a port alone is enough.
    if (options.bus.empty() && !options.ptpipPort) {
        throw UsageError("nowhere to serve: give --bus, set KAVRO_SIM_USB_BUS, or give --ptpip");
    }
    // Derived only now, so that --location-id counts wherever it stands. The high half of the
    // location is the bus and the low half the device, in decimal: the default 0x00100001 gives
    // "/dev/bus/usb/16/1".
    if (!pathGiven) {
        options.announcement.devicePath = "/dev/bus/usb/" + std::to_string(options.announcement.locationId >> 16) +
                                          "/" + std::to_string(options.announcement.locationId & 0xFFFF);
    }
    return options;
}

} // namespace simcam::program
