#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "simbus/UnixSocket.h"
#include "simcam/SeededBytes.h"
#include "simcam/bus/BusServer.h"
#include "support/Shell.h"
#include "support/TempDir.h"

using kavro_test::commandOutput;
using kavro_test::commandOutputLine;
using kavro_test::runCommand;
using kavro_test::shellQuoted;

namespace {

const std::string Program = SIMCAM_PROGRAM;

// md5sum's verdict on the seeded bytes of an object.
std::string md5Judged(const kavro_test::TempDir& scratch, uint64_t seed, uint64_t size) {
    std::string bytes(size, '\0');
    simcam::fillSeeded(seed, 0, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    const auto path = scratch / ("object-" + std::to_string(seed));
    kavro_test::writeFile(path, bytes);
    return commandOutputLine("md5sum < " + shellQuoted(path.string()) + " | cut -d' ' -f1");
}

TEST(SimcamProgramTest, ServesItsCameraFollowsCommandsAndPrintsEachObjectsMd5) {
    kavro_test::TempDir bus;
    kavro_test::TempDir scratch;
    const std::string socket = (bus / "usb-00100001").string();
    const std::string output = commandOutput(
        "printf 'event 0x4006 0xD610\\nproperty 0xD610 400\\nbogus\\nunplug\\nplug\\nobject IMG_0003.JPG 7\\n' | "
        "KAVRO_SIM_USB_BUS=" +
        shellQuoted(bus.path().string()) + " " + shellQuoted(Program) +
        " --object IMG_0001.JPG:100000 --object IMG_0002.JPG:5 --shot SHOT.JPG:64 --seed 9 --property 0xD610=u16:100 "
        "2>/dev/null");

    // The card is loaded before the camera is attached: a host that connects at "attached" finds all of it.
    const std::string expected = "object 1 IMG_0001.JPG 100000 " + md5Judged(scratch, 9, 100000) + "\n" +
                                 "object 2 IMG_0002.JPG 5 " + md5Judged(scratch, 10, 5) + "\n" + "shot SHOT.JPG 64 " +
                                 md5Judged(scratch, 11, 64) + "\n" + "attached " + socket + "\n" + "removed " + socket +
                                 "\n" + "attached " + socket + "\n" + "object 3 IMG_0003.JPG 7 " +
                                 md5Judged(scratch, 12, 7) + "\n";
    EXPECT_EQ(output, expected);
    EXPECT_TRUE(bus.empty()); // the socket goes with the program
}

TEST(SimcamProgramTest, RefusesBadCommandLines) {
    kavro_test::TempDir bus;
    const std::string inBus = " --bus " + shellQuoted(bus.path().string());
    for (const std::string& arguments :
         {inBus + " --object noSize", inBus + " --vendor-id 0x10000", inBus + " --property 0xD610=f32:1",
          inBus + " --kind printer", inBus + " --frobnicate 1", std::string(" --name X"), std::string(" --ptpip 65536"),
          inBus + " --choices 0x5005=1,2", inBus + " --property 0x5005=u16:3 --choices 0x5005=1,2",
          inBus + " --property 0x5010=i16:0 --range 0x5010=-3:3"}) {
        const auto result = runCommand("env -u KAVRO_SIM_USB_BUS " + shellQuoted(Program) + arguments + " </dev/null");
        EXPECT_EQ(result.status, 2) << arguments;
        EXPECT_NE(result.text.find("usage: simcam"), std::string::npos) << arguments;
    }
}

// A place on the bus belongs to the device that took it first: a second simcam there is refused and leaves the first's
// socket as it was; a server removes only the socket it made, never one put in its place since.
TEST(SimcamProgramTest, ABusLocationIsServedByOneDeviceAndEachRemovesOnlyItsOwnSocket) {
    kavro_test::TempDir bus;
    simcam::bus::Announcement announcement;
    announcement.locationId = 0x00100001;
    const auto serve = [&] {
        return std::make_unique<simcam::bus::BusServer>(std::make_shared<simcam::Camera>(), bus.path(), announcement);
    };
    auto first = serve();
    const auto socket = first->socketPath();

    const auto second = runCommand(shellQuoted(Program) + " --bus " + shellQuoted(bus.path().string()) + " </dev/null");
    EXPECT_EQ(second.status, 1) << second.text;
    EXPECT_NE(second.text.find("the bus location " + socket.string() + " is taken"), std::string::npos) << second.text;
    EXPECT_EQ(second.text.find("attached"), std::string::npos) << second.text;
    EXPECT_TRUE(simcam::bus::UnixSocket::connectTo(socket).valid()) << "the first camera is still there";
    EXPECT_THROW(serve(), std::system_error);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bus.path()), {}), 1) << "no staging name is left";

    std::filesystem::remove(socket);
    auto replacement = serve();
    first.reset(); // unplugs: the socket at its place is no longer its own
    EXPECT_TRUE(simcam::bus::UnixSocket::connectTo(socket).valid()) << "the replacement's socket stays";
    replacement.reset();
    EXPECT_TRUE(bus.empty());
}

} // namespace
