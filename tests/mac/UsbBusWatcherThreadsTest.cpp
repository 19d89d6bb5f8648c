#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/UsbBusWatcher.h"
#include "simcam/Camera.h"
#include "support/HangGuard.h"
#include "support/SimulatedBus.h"
#include "support/ThreadSync.h"

namespace {

using namespace std::chrono_literals;

simcam::bus::Announcement camera(const char* name) {
    return simcam::bus::Announcement{kavro_test::MakerVendor,         1,   name, 1, "/dev/usb",
                                     simcam::bus::DeviceKind::CAMERA, true};
}

// A bus and a watcher that journals the product name of each device it finds, with no look of its own for an hour.
struct WatchedBus {
    kavro_test::SimulatedBus bus;
    kavro_test::Journal found;
    UsbBusWatcher watcher{
        bus.folder(),
        [this](const std::shared_ptr<PtpHostDevice>& device) { found.add(device->description().productName); },
        {},
        std::chrono::hours(1)};
};

// The watcher is told of the folder's changes instead of looking at it on a timer: with no look of its own for an
// hour, a camera attached after the start is found at once, and found again when it is plugged in after an unplug.
TEST(UsbBusWatcherThreadsTest, FindsArrivalsWithoutLookingOnATimer) {
    WatchedBus rig;
    auto& watcher = rig.watcher;
    watcher.start();
    auto& server = rig.bus.attach(std::make_shared<simcam::Camera>(), camera("LATER"));
    ASSERT_TRUE(rig.found.waitFor("LATER"));
    server.unplug();
    ASSERT_TRUE(kavro_test::waitUntil([&] { return watcher.devices().empty(); }));
    server.plugIn();
    ASSERT_TRUE(rig.found.waitForCount("LATER", 2));
    EXPECT_EQ(watcher.devices().size(), 1u);
    watcher.closeDevices();
}

// A stop and a start from two threads at once: the stop ends the thread it stopped (its join never waits for a thread
// that the start told to go on), and the watcher is left watching with a live thread or not watching, so that a
// later start finds an arrival.
TEST(UsbBusWatcherThreadsTest, AStopAndAStartFromTwoThreadsLeaveOneWatchingThreadOrNone) {
    WatchedBus rig;
    auto& watcher = rig.watcher;
    for (int round = 0; round < 300; ++round) {
        watcher.start();
        auto both = std::async(std::launch::async, [&] {
            kavro_test::runTogether(2, [&](int thread) {
                if (thread == 0) {
                    watcher.stop();
                } else {
                    watcher.start();
                }
            });
        });
        kavro_test::returnedWithin(both, std::chrono::seconds(20), "a stop beside a start");
    }
    watcher.start();
    rig.bus.attach(std::make_shared<simcam::Camera>(), camera("AFTER"));
    EXPECT_TRUE(rig.found.waitFor("AFTER"));
    watcher.closeDevices();
}

} // namespace
