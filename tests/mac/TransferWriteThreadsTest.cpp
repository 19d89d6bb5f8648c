/*
 * Checks that a settings request is answered while a large downloaded object is held at its write.
 * Two gates steer the race: the transfer hook opens one when the write is reached, then blocks on
 * the other until the test lets go. The host's messages land in one journal, whose order shows
 * that the answer came before the object was reported. The file is then compared with bytes
 * generated from the seed, and the parts are torn down in a fixed order from the service to the
 * library instance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostLink.h"
#include "MacUSBCameraDelegate.h"
#include "SetupLibkavro.h"
#include "TetherService.h"
#include "mac/MacUSBRig.h"
#include "platform/GlobalQueue.h"
#include "simcam/CaptureOperations.h"
#include "simcam/Codes.h"
#include "simcam/SeededBytes.h"
#include "simcam/VendorOperations.h"
#include "support/CameraProperties.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

namespace {

namespace transfer_write_test {

constexpr uint64_t ObjectSize = 100ULL * 1000 * 1000;
constexpr uint64_t ObjectSeed = 0x5EED;
// Moving 100 MB over the simulated bus under a sanitizer on a busy machine can take longer than the production
// attempt of 10 s; the alternative to the object arriving is never, so the waits for it are long.
constexpr std::chrono::minutes TransferLimit{3};

// Every message to the host as "name id", in the order sent.
struct JournalLink final : HostLink {
    kavro_test::Journal journal;
    // The table is ignored: an answer to request 42 becomes "ok 42", with nothing of its content.
    void sendToHost(long id, const char* name, DoDozORTable*) override {
        journal.add(std::string(name) + " " + std::to_string(id));
    }
};

std::shared_ptr<simcam::Camera> makeCamera() {
    auto camera = std::make_shared<simcam::Camera>();
    simcam::registerVendorOperations(*camera);
    simcam::registerCaptureOperations(*camera);
    simcam::DeviceInfo info;
    info.manufacturer = "KAVRO";
    info.model = "KAVRO TRODA7";
    camera->setDeviceInfo(info);
    camera->addStorage(simcam::StorageInfo{});
    kavro_test::addProperty(*camera, 0xD018, simcam::PtpValue::u32(0));
    kavro_test::addProperty(*camera, 0x500A, simcam::PtpValue::u16(2));
    kavro_test::addProperty(*camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 2));
    kavro_test::addProperty(*camera, 0x5013, simcam::PtpValue::u16(0));
    kavro_test::addProperty(*camera, 0x5005, simcam::PtpValue::u16(1));
    kavro_test::addProperty(*camera, 0xD610, simcam::PtpValue::u32(400));
    kavro_test::addProperty(*camera, 0xD60E, simcam::PtpValue::integer(simcam::dt::INT32, 560));
    kavro_test::addProperty(*camera, 0xD60C, simcam::PtpValue::integer(simcam::dt::INT32, 1816));
    return camera;
}

// Regenerates the expected bytes from the seed chunk by chunk instead of holding the whole object.
// A file that is missing reads nothing, leaves the offset at 0 and fails the size check at the
// end.
bool isObject(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> read(1 << 20);
    std::vector<uint8_t> expected(read.size());
    uint64_t offset = 0;
    // The last read comes up short and fails, but its bytes still count, hence gcount():
    // 100,000,000 bytes are 95 chunks of 1,048,576 and one of 385,280.
    while (file.read(read.data(), static_cast<std::streamsize>(read.size())) || file.gcount() > 0) {
        const auto count = static_cast<size_t>(file.gcount());
        simcam::fillSeeded(ObjectSeed, offset, std::span<uint8_t>(expected.data(), count));
        if (!std::equal(expected.begin(), expected.begin() + static_cast<long>(count), read.begin(),
                        [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
            return false;
        }
        offset += count;
    }
    return offset == ObjectSize;
}

// The tether service over the macOS transport and its ImageCaptureCore stand-in, with a camera on a simulated bus: a
// large object's file is held at its write while the host asks for the settings.
TEST(TransferWriteThreadsTest, ASettingsRequestIsAnsweredWhileADownloadedObjectIsWritten) {
    const auto link = std::make_shared<JournalLink>();
    installHostLink(link);
    kavro_test::SimulatedBus bus;
    kavro_test::MainLoopThread loop;
    kavro_test::TempDir cache;
    // Declared before the service, since the hook refers to both until the service is gone.
    kavro_test::Gate writing, written;
    const auto camera = makeCamera();
    simcam::ObjectEntry object;
    object.filename = "LARGE001.JPG";
    object.size = ObjectSize;
    object.seed = ObjectSeed;
    const uint32_t handle = camera->addObject(object);
    {
        MacUSBCameraDelegate::Timing patient;
        patient.attemptWait = TransferLimit;
        auto transport = std::make_shared<MacUSBCameraDelegate>(patient);
        auto service =
            std::make_unique<TetherService>(setupLibkavro(transport, cache.path()), transport, cache.path(), false);
        // Blocks the thread that calls it, so the object stays unfinished for as long as the test
        // needs.
        service->setTransferHooks({[&](const std::filesystem::path&) {
            writing.open();
            written.wait();
        }});
        service->startBrowsing();
        bus.attach(camera, {kavro_test::MakerVendor, 0x0042, "KAVRO TRODA7", 0x00100004, "/dev/usb",
                            simcam::bus::DeviceKind::CAMERA, true});
        ASSERT_TRUE(link->journal.waitFor("deviceAdded 0"));
        camera->update([&](simcam::CameraState& state) {
            state.announced.push_back(handle);
            state.queueEvent(simcam::ev::RequestObjectTransfer, {handle});
        });

        const bool held = writing.wait(TransferLimit);
        // A thread of its own: if the request did wait for the write, calling it here would keep
        // the gate from ever opening.
        std::thread host([&] { service->getCameraSettings(42, nullptr); });
        const bool answered = held && link->journal.waitFor("ok 42");
        // Opened before the join and the checks, so that neither a stuck request nor a failed
        // expectation leaves the writer blocked.
        written.open();
        host.join();
        EXPECT_TRUE(held) << "the object never reached its write";
        EXPECT_TRUE(answered) << "the settings request waited for the write";
        ASSERT_TRUE(link->journal.waitFor("fileDownloadComplete 0", TransferLimit));
        const auto messages = link->journal.get();
        // An absent entry gets the position past the last one, so a missing "objectWasAdded 0"
        // fails the second comparison.
        const auto position = [&](const std::string& entry) {
            return std::find(messages.begin(), messages.end(), entry) - messages.begin();
        };
        EXPECT_LT(position("ok 42"), position("objectWasAdded 0"));
        EXPECT_LT(position("objectWasAdded 0"), position("fileDownloadComplete 0"));
        EXPECT_TRUE(isObject(cache / "LARGE001.JPG"));

        // The service goes first, then its transport and the loop; work left on the queue is
        // waited for before the library instance is released, so none of it outlives the instance.
        service.reset();
        transport->stopBrowsing();
        loop.stop();
        GlobalQueue::defaultQueue().waitUntilIdle();
        libkavroInstance.reset();
    }
    installHostLink(nullptr);
}

} // namespace transfer_write_test
} // namespace
