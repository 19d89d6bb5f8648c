#pragma once

#include "DoDozOR.h"
#include "TetherHost.h"
#include "simcam/Camera.h"
#include "simcam/bus/BusServer.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavro_test {

// A program of the build tree as its host runs it: where it is, the link it speaks, and where it keeps its cache
// and log under a temporary root (home, caches, temporary folder, bus and pipe folders).
struct TetherProgram {
    std::string label; // "Mac", "Windows"
    std::filesystem::path path;
    bool pipes = false;                // the Windows program's named pipes, else standard input and output
    std::filesystem::path cacheFolder; // below the root
    std::filesystem::path logFile;     // below the root
};
// The build tree's programs, found from the test program's place in it.
TetherProgram macProgram();
TetherProgram windowsProgram();

// A program end to end: one simulated camera on a temporary USB bus served by this process, and the program itself
// started through the tether-host library with a temporary home, caches, temporary folder and bus (and pipe folder),
// as the demonstration runs it. The camera is scripted as the demonstration's: a KAVRO TRODA7 in manual exposure
// with ISO 100, aperture 5.6, 1/125 s and automatic white balance, autofocus, JPEG, single shots; its device path
// names its vendor id as Windows does ("vid_2e7a"), so both programs' stand-ins find it.
//
// Threads: the test thread drives the rig; the bus server and the host's readers run their own threads.
class ProgramRig {
public:
    using Clock = tether_host::TetherHost::Clock;

    struct CameraOptions {
        std::string productName = "KAVRO TRODA7";
        uint32_t locationId = 0x00100001;
    };

    ProgramRig(TetherProgram program, CameraOptions options);
    explicit ProgramRig(TetherProgram program) : ProgramRig(std::move(program), CameraOptions{}) {}
    ProgramRig() : ProgramRig(macProgram()) {}
    // Kills a program still running and unplugs the camera.
    ~ProgramRig();
    ProgramRig(const ProgramRig&) = delete;
    ProgramRig& operator=(const ProgramRig&) = delete;

    // The Windows program's rig.
    bool windows() const { return program.pipes; }

    // Gives the camera a property with this value, or changes it, silently.
    void setProperty(uint16_t code, const simcam::PtpValue& value);
    // Sets a property's value as the camera itself would, announcing it with DevicePropChanged.
    void changeProperty(uint16_t code, const simcam::PtpValue& value);
    // The object the camera's next capture makes; its bytes come from its seed.
    simcam::ObjectEntry queueShot(const std::string& name, uint64_t size);

    // Attaches the camera to the bus (its socket appears); `unplug` removes it, `plug` attaches it again.
    void attach();
    // Attaches one more device with this announcement (its device path made from its vendor, product and location):
    // a camera of its own with the vendor and capture operations.
    void attachOther(simcam::bus::Announcement announcement);
    // The rig camera's announcement.
    simcam::bus::Announcement announcement() const;
    void unplug();
    void plug();

    // Starts the program; the rig's `host` from then on. With pipes, the host opens them in the order asked once
    // `beforePipesOpen` has returned.
    tether_host::TetherHost& start(std::function<void()> beforePipesOpen = {}, bool outputPipeFirst = false);
    // A gate opened when the camera has next answered a command of this code and first parameter.
    std::shared_ptr<Gate> whenAnswered(uint16_t code, uint32_t firstParameter);

    // The first frame of that name (and id) not yet taken, or null when none came within `within`.
    const tether_host::HostFrame* expect(const std::string& name, std::optional<std::int32_t> id = std::nullopt,
                                         std::chrono::milliseconds within = std::chrono::seconds(30));
    // Whether a frame of that name came within `within` (not taken).
    bool arrives(const std::string& name, std::chrono::milliseconds within);
    // Sends a request with an empty table as data.
    void send(std::int32_t id, const std::string& name);
    // Sends "listDevices" (ids from `firstId` on) until a reply lists a device or `within` has passed; the last
    // reply, null when none came. A connect announces its camera before its last settings reads and lists it only
    // after them, so one request right after "deviceAdded" may find the list still empty.
    const tether_host::HostFrame* listDevicesUntilListed(std::int32_t firstId,
                                                         std::chrono::milliseconds within = std::chrono::seconds(30));

    // The commands the camera received so far, in order.
    std::vector<uint16_t> commandsReceived() const;
    // The first parameter of every command of this code the camera received, in order.
    std::vector<uint32_t> firstParameters(uint16_t code) const;

    // The program's cache folder, and every file below the rig's temporary root outside it (the program's log
    // and the bus excluded).
    std::filesystem::path cacheFolder() const;
    std::vector<std::filesystem::path> filesOutsideCache() const;
    // The files at the root of the cache folder with an image's extension.
    std::vector<std::filesystem::path> imagesInCache() const;

    // The file at `path` holds exactly the object's bytes, as cmp and md5sum judge it.
    void expectFileIsObject(const std::filesystem::path& path, const simcam::ObjectEntry& object) const;
    // The program ended with status 0 within `within`; standard output held only frames (the independent decoder
    // reads it whole); standard error holds no sanitizer report.
    void expectCleanExit(std::chrono::milliseconds within = std::chrono::seconds(30));

    TempDir root;
    const TetherProgram program;
    const CameraOptions options;
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::unique_ptr<simcam::bus::BusServer> bus;
    std::unique_ptr<tether_host::TetherHost> host;
    std::vector<std::unique_ptr<simcam::bus::BusServer>> others;

private:
    uint64_t _nextSeed = 1;
};

// The text of `key` in a frame's data table; empty when there is none.
std::string frameText(const tether_host::HostFrame& frame, const char* key);
// The number at `key` in a frame's data table; none when there is none.
std::optional<double> frameNumber(const tether_host::HostFrame& frame, const char* key);

} // namespace kavro_test
