/*
 * Stages a tether program end to end: a simulated camera filled with fixed settings, a bus server
 * that offers it from a folder, and the program as a child process whose environment points into
 * one temporary root. The constructor prepares folders and camera, `attach` creates `bus`, and
 * `start` creates `host`; both pointers are null before that, so `unplug` and `plug` need `attach`
 * first, and sending, expecting frames or checking the exit needs `start`. Requests go out through
 * `host`, while the checks compare its frames with the camera's log and with the files left below
 * the root. The camera state is shared with the bus server, so changes to it go through the
 * camera's own calls.
 */
#include "support/ProgramRig.h"

#include "DoDozORTable.h"
#include "simcam/CaptureOperations.h"
#include "simcam/VendorOperations.h"
#include "support/CameraProperties.h"
#include "support/HostFrames.h"
#include "support/ProgramEnvironment.h"
#include "support/Shell.h"
#include "support/SimulatedBus.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kavro_test {

namespace fs = std::filesystem;

namespace {

// The maker's USB vendor id, as the transport filters for it.
constexpr uint16_t MakerVendorId = 0x2E7A;

} // namespace

namespace {

// Resolves the link to the running test binary, then drops its file name and one folder:
// /b/tests/run gives /b. The test binary must therefore sit exactly one folder below the root of
// the build tree.
fs::path buildTree() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

} // namespace

// The cache and log paths are relative and get joined to the rig's root. They have to agree with
// the environment `start` sets: "cache" is what XDG_CACHE_HOME names and "home" is HOME.
TetherProgram macProgram() {
    return {"Mac", buildTree() / "mac" / "kavro-tether" / "kavro-tether", false,
            fs::path("cache") / "org.kavro.kavro-tether", fs::path("home") / "Library" / "Logs" / "kavro-tether.log"};
}

// Here the cache lies below "tmp", the folder `start` passes as TMPDIR. The `true` selects the
// pipe options there.
TetherProgram windowsProgram() {
    return {"Windows", buildTree() / "windows" / "kavro-tether-win" / "kavro-tether-win", true,
            fs::path("tmp") / "kavro-tether", fs::path("home") / "Documents" / "kavro-tether-binary.log"};
}

ProgramRig::ProgramRig(TetherProgram tetherProgram, CameraOptions cameraOptions)
    : program(std::move(tetherProgram)), options(std::move(cameraOptions)) {
    // The folders have to exist before the bus server and the program are pointed at them.
    for (const char* folder : {"home", "cache", "tmp", "bus", "pipes"}) fs::create_directories(root / folder);
    simcam::registerVendorOperations(*camera);
    simcam::registerCaptureOperations(*camera);
    simcam::DeviceInfo info;
    info.manufacturer = "KAVRO";
    info.model = options.productName;
    info.serialNumber = "000000000001";
    camera->setDeviceInfo(info);
    camera->addStorage(simcam::StorageInfo{});
    using V = simcam::PtpValue;
    const auto i32 = [](int32_t value) { return V::integer(simcam::dt::INT32, value); };
    addProperty(*camera, 0xD018, V::u32(0));   // external shooting, which the connect switches on
    addProperty(*camera, 0x500A, V::u16(0));   // focus mode: AF
    addProperty(*camera, 0xD004, i32(2));      // file format: JPEG
    addProperty(*camera, 0x5013, V::u16(0));   // drive mode: single
    addProperty(*camera, 0x5005, V::u16(0));   // white balance: "Auto"
    addProperty(*camera, 0x500E, V::u16(1));   // exposure program: manual
    addProperty(*camera, 0xD610, V::u32(100)); // ISO
    // 1280 / 256 = 5.0, and an Av of 5 is an f-number of 2^(5/2), about 5.66, marked as 5.6.
    addProperty(*camera, 0xD60E, i32(1280));   // aperture: Av 5.0, "5.6"
    addProperty(*camera, 0xD60C, i32(1816));   // exposure time: "1/125"
}

// The program goes first, so that it is gone before the buses it may still be talking to. Left to
// the members' reverse order of declaration, `others` would be destroyed while the program still
// ran. `root` is declared first and so outlives them all.
ProgramRig::~ProgramRig() {
    host.reset(); // kills a program still running
    bus.reset();
    others.clear();
}

void ProgramRig::setProperty(uint16_t code, const simcam::PtpValue& value) {
    // The qualified name reaches the free function; unqualified, the member of the same name would
    // hide it.
    kavro_test::setProperty(*camera, code, value);
}

void ProgramRig::changeProperty(uint16_t code, const simcam::PtpValue& value) {
    kavro_test::changeProperty(*camera, code, value);
}

// Each object gets a seed of its own, 1 for the first shot, 2 for the second. The returned copy
// carries that seed, which lets `expectFileIsObject` produce the same bytes again later.
simcam::ObjectEntry ProgramRig::queueShot(const std::string& name, uint64_t size) {
    simcam::ObjectEntry object;
    object.filename = name;
    object.size = size;
    object.seed = _nextSeed++;
    camera->update([&](simcam::CameraState& state) { state.capture.nextObjects.push_back(object); });
    return object;
}

simcam::bus::Announcement ProgramRig::announcement() const {
    simcam::bus::Announcement announcement;
    announcement.vendorId = MakerVendorId;
    announcement.productId = 0x0001;
    announcement.productName = options.productName;
    announcement.locationId = options.locationId;
    announcement.devicePath = wpdDevicePath(announcement.vendorId, announcement.productId, announcement.locationId);
    return announcement;
}

void ProgramRig::attach() { bus = std::make_unique<simcam::bus::BusServer>(camera, root / "bus", announcement()); }

void ProgramRig::attachOther(simcam::bus::Announcement announcement) {
    // Overwrites any path the caller filled in, and has to happen before the announcement is moved
    // into the server below. Unlike the rig's own camera, this one is given no properties here.
    announcement.devicePath = wpdDevicePath(announcement.vendorId, announcement.productId, announcement.locationId);
    auto other = std::make_shared<simcam::Camera>();
    simcam::registerVendorOperations(*other);
    simcam::registerCaptureOperations(*other);
    simcam::DeviceInfo info;
    info.manufacturer = "KAVRO";
    info.model = announcement.productName;
    other->setDeviceInfo(info);
    other->addStorage(simcam::StorageInfo{});
    others.push_back(std::make_unique<simcam::bus::BusServer>(other, root / "bus", std::move(announcement)));
}

void ProgramRig::unplug() { bus->unplug(); }

void ProgramRig::plug() { bus->plugIn(); }

tether_host::TetherHost& ProgramRig::start(std::function<void()> beforePipesOpen, bool outputPipeFirst) {
    tether_host::TetherHost::Options hostOptions{program.path.string(),
                                                 {},
                                                 {{"HOME", (root / "home").string()},
                                                  {"XDG_CACHE_HOME", (root / "cache").string()},
                                                  {"TMPDIR", (root / "tmp").string()},
                                                  {"KAVRO_SIM_USB_BUS", (root / "bus").string()},
                                                  programThreadSanitizerOptions()}};
    // For a program on standard input and output, both arguments of `start` are ignored.
    if (program.pipes) {
        hostOptions.pipes = (root / "pipes").string();
        hostOptions.beforePipesOpen = std::move(beforePipesOpen);
        hostOptions.outputPipeFirst = outputPipeFirst;
    }
    // A second start replaces the earlier host, so references returned before then no longer hold.
    host = std::make_unique<tether_host::TetherHost>(std::move(hostOptions));
    return *host;
}

// Swaps the operation's handler for one that calls the old handler and then opens the gate on a
// matching first parameter. The wrapper stays registered for later commands too, and holds its own
// share of the gate, so it may outlive the test's.
std::shared_ptr<Gate> ProgramRig::whenAnswered(uint16_t code, uint32_t firstParameter) {
    auto gate = std::make_shared<Gate>();
    std::optional<simcam::OperationSpec> spec;
    camera->update([&](simcam::CameraState& state) {
        // Copied out, because the pointer found belongs to the camera's state.
        if (const auto* found = state.operations->find(code)) spec = *found;
    });
    // For an operation the camera does not have, nothing will open this gate, and a wait on it
    // runs out.
    if (!spec) return gate;
    // `inner` copies the old handler before the assignment replaces it; otherwise the wrapper
    // would call itself.
    spec->handler = [gate, firstParameter, inner = spec->handler](simcam::CameraState& state,
                                                                  const simcam::Request& request) {
        simcam::Reply reply = inner(state, request);
        // Opens once the old handler has made its reply, just before that reply is handed back to
        // the camera.
        if (request.param(0) == firstParameter) gate->open();
        return reply;
    };
    camera->registerOperation(std::move(*spec));
    return gate;
}

const tether_host::HostFrame* ProgramRig::expect(const std::string& name, std::optional<std::int32_t> id,
                                                 std::chrono::milliseconds within) {
    return host->expect(name, id, Clock::now() + within);
}

bool ProgramRig::arrives(const std::string& name, std::chrono::milliseconds within) {
    // Taken by this look, but a frame the test waits for never arrives twice.
    return host->expect(name, std::nullopt, Clock::now() + within) != nullptr;
}

void ProgramRig::send(std::int32_t id, const std::string& name) {
    DoDozORTable empty;
    // A failed ASSERT_TRUE leaves this function only; the calling test carries on.
    ASSERT_TRUE(host->send(id, name, &empty)) << name;
}

// Each try uses a fresh id, so a reply is matched to its own request. With firstId 5 and replies
// listing none, none and one device, ids 5, 6 and 7 are used up and the reply to 7 is returned;
// the test's next id must lie above those. All tries share one deadline.
const tether_host::HostFrame* ProgramRig::listDevicesUntilListed(std::int32_t firstId,
                                                                 std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    const tether_host::HostFrame* reply = nullptr;
    for (std::int32_t id = firstId; Clock::now() < deadline; ++id) {
        DoDozORTable empty;
        if (!host->send(id, "listDevices", &empty)) return nullptr;
        reply = host->expect("ok", id, deadline);
        const auto* table = reply ? dynamic_cast<const DoDozORTable*>(reply->data.get()) : nullptr;
        const auto* devices = table ? dynamic_cast<const DoDozORTable*>(table->elementForKey("devices")) : nullptr;
        // Only an empty list leads to another try. A missing reply, or one without a "devices"
        // table, ends the loop at once, as does a listed device.
        if (!devices || devices->count() > 0) break;
    }
    return reply;
}

std::vector<uint16_t> ProgramRig::commandsReceived() const {
    std::vector<uint16_t> codes;
    for (const auto& entry : camera->log()) {
        if (entry.direction == simcam::LogEntry::Direction::IN &&
            entry.container.type == simcam::ContainerType::COMMAND) {
            codes.push_back(entry.container.code);
        }
    }
    return codes;
}

std::vector<uint32_t> ProgramRig::firstParameters(uint16_t code) const {
    std::vector<uint32_t> parameters;
    for (const auto& entry : camera->log()) {
        if (entry.direction == simcam::LogEntry::Direction::IN &&
            entry.container.type == simcam::ContainerType::COMMAND && entry.container.code == code) {
            const auto params = entry.container.params();
            // A command without parameters counts as 0, which keeps one entry per command.
            parameters.push_back(params.empty() ? 0 : params.front());
        }
    }
    return parameters;
}

fs::path ProgramRig::cacheFolder() const { return root / program.cacheFolder; }

std::vector<fs::path> ProgramRig::filesOutsideCache() const {
    std::vector<fs::path> files;
    const fs::path log = root / program.logFile;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        const auto& path = entry.path();
        // The closing "/" limits each prefix to the folder's contents: without it, a stray
        // "business" beside "bus" would be skipped as well.
        if (entry.is_directory() || path == log || path.string().starts_with((root / "bus").string() + "/") ||
            path.string().starts_with((root / "pipes").string() + "/") ||
            path.string().starts_with(cacheFolder().string() + "/")) {
            continue;
        }
        files.push_back(path);
    }
    return files;
}

std::vector<fs::path> ProgramRig::imagesInCache() const {
    std::vector<fs::path> images;
    std::error_code error;
    // With the error code, a cache folder that does not exist gives an empty result instead of an
    // exception. The extensions are compared by case, so ".jpg" does not count.
    for (const auto& entry : fs::directory_iterator(cacheFolder(), error)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".JPG" || extension == ".DNG")) images.push_back(entry.path());
    }
    return images;
}

// Regenerates the object's bytes from its seed into a scratch file and compares the two files. The
// checks are EXPECTs, so the scratch file is removed even after a mismatch; left behind, it would
// turn up in `filesOutsideCache`.
void ProgramRig::expectFileIsObject(const fs::path& path, const simcam::ObjectEntry& object) const {
    const fs::path expected = root / "expected.bin";
    {
        std::ofstream out(expected, std::ios::binary);
        std::vector<uint8_t> chunk(1 << 20);
        // Works in pieces of at most 1 MiB, so that a large object is not held in memory whole:
        // 2,500,000 bytes are written as 1,048,576, 1,048,576 and 402,848. The inner block closes
        // the stream, and so flushes it, before cmp reads the file.
        for (uint64_t offset = 0; offset < object.size;) {
            const auto count = static_cast<size_t>(std::min<uint64_t>(chunk.size(), object.size - offset));
            object.fill(offset, std::span(chunk.data(), count));
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(count));
            offset += count;
        }
    }
    const auto compared = runCommand("cmp " + shellQuoted(expected.string()) + " " + shellQuoted(path.string()));
    EXPECT_EQ(compared.status, 0) << compared.text;
    EXPECT_EQ(commandOutputLine("md5sum < " + shellQuoted(path.string())),
              commandOutputLine("md5sum < " + shellQuoted(expected.string())));
    fs::remove(expected);
}

void ProgramRig::expectCleanExit(std::chrono::milliseconds within) {
    // Waiting comes first, so that the output and error text read below belong to an ended
    // program. A status of none fails just as a nonzero one does.
    const auto status = host->waitForExit(Clock::now() + within);
    EXPECT_EQ(status, std::optional<int>(0)) << host->standardError();
    EXPECT_EQ(host->outputFault(), "");
    if (program.pipes) {
        EXPECT_EQ(host->standardOutput(), ""); // the pipes are its only link
    }
    const auto raw = host->rawOutput();
    const fs::path output = root / "stdout.bin";
    writeFile(output, std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    const auto decoded =
        runCommand(python() + " " + shellQuoted(hostFramesScript()) + " decode < " + shellQuoted(output.string()));
    EXPECT_EQ(decoded.status, 0) << decoded.text;
    fs::remove(output);
    const std::string errors = host->standardError();
    // The exit status alone would not do: UndefinedBehaviorSanitizer by default prints "runtime
    // error:" and lets the program go on, possibly to status 0.
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
}

// A frame without data, data that is no table and a missing key all give the empty string, so a
// test cannot tell them from an empty text.
std::string frameText(const tether_host::HostFrame& frame, const char* key) {
    const auto* table = dynamic_cast<const DoDozORTable*>(frame.data.get());
    const DoDozOR* element = table ? table->elementForKey(key) : nullptr;
    return element ? std::string(*element) : std::string();
}

std::optional<double> frameNumber(const tether_host::HostFrame& frame, const char* key) {
    const auto* table = dynamic_cast<const DoDozORTable*>(frame.data.get());
    const DoDozOR* element = table ? table->elementForKey(key) : nullptr;
    // The tag is checked before the conversion, so a text such as "5" gives none instead of a
    // converted number.
    if (!element || element->tag() != DoDozORTag::Number) return std::nullopt;
    return static_cast<double>(*element);
}

} // namespace kavro_test
