/*
 * Checks that image transfers stay ordered and intact while several threads use one camera access
 * object. Capture threads make the simulated camera announce images, and a callback on the
 * delegate runs the shared transfer for each announcement. The test then waits for the recorded
 * messages, detaches the callback, and judges the run from the operation codes the camera received
 * and the files on disk.
 */
#include "CaptureSequence.h"
#include "ImageTransfer.h"

#include "simcam/Codes.h"
#include "support/RecordedMessages.h"
#include "support/ThreadSync.h"
#include "support/TransferCameraRig.h"

#include <gtest/gtest.h>

#include <atomic>

using kavro_test::TransferCameraRig;
namespace recorded = kavro_test::recordedMessages;

namespace {

// Transfers run on the transport's event thread while other threads shoot and read properties: each transfer's
// operations reach the camera in order (others may come between them, never another transfer's), and every image
// arrives whole.
TEST(TransferThreadsTest, EachTransfersOperationsComeInOrder) {
    recorded::clear();
    TransferCameraRig rig("KAVRO TRODA7");
    rig.addProperty(0xD610, simcam::PtpValue::u32(400));
    const auto cache = rig.cache.path();
    ImageTransfer transfer(rig.access, rig.rig.delegate, cache);
    rig.rig.delegate->callbacks.ptpEventReceived = [&transfer](libkavro::USBPTPEvent event) {
        if (event.code == 0x4009) transfer.run(static_cast<libkavro::SettingValue>(0));
    };

    constexpr int Shooters = 3, ShotsEach = 4;
    std::atomic<int> reads{0};
    kavro_test::runTogether(Shooters + 2, [&](int thread) {
        if (thread < Shooters) {
            for (int shot = 0; shot < ShotsEach; ++shot) {
                runCaptureSequence(*rig.access, static_cast<libkavro::SettingValue>(557),
                                   static_cast<libkavro::SettingValue>(0), [] { return std::nullopt; });
            }
        } else {
            for (int i = 0; i < 40; ++i) reads += rig.access->getSensitivity() == "400";
        }
    });
    ASSERT_TRUE(recorded::waitForCount(2 * Shooters * ShotsEach));
    rig.rig.delegate->waitForCallbacks();
    // The callback holds a reference to the local transfer, which is destroyed before the rig, so
    // it is removed once running callbacks have ended.
    rig.rig.delegate->callbacks.ptpEventReceived = nullptr;

    // Threads 3 and 4 make 40 reads each, and a read adds 1 only if it returned "400".
    EXPECT_EQ(reads.load(), 80);
    std::vector<uint16_t> codes;
    // Property reads and capture operations may fall between a transfer's steps, so they are
    // filtered out before neighbours are compared.
    for (const uint16_t code : rig.receivedCodes()) {
        if (code == simcam::op::GetObjectInfo || code == simcam::op::GetObject ||
            code == simcam::op::GetPartialObject || code == 0x9007) {
            codes.push_back(code);
        }
    }
    int transfers = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != simcam::op::GetObjectInfo) continue;
        ++transfers;
        // Stops the test before the two lookups below could run past the end of the list.
        ASSERT_LT(i + 2, codes.size());
        EXPECT_EQ(codes[i + 1], simcam::op::GetPartialObject) << i;
        EXPECT_EQ(codes[i + 2], 0x9007) << i;
    }
    EXPECT_EQ(transfers, Shooters * ShotsEach);
    for (const auto& message : recorded::all()) {
        if (message.name != "fileDownloadComplete") continue;
        const std::filesystem::path path = message.text("file_path");
        // The seed is the four digits after "IMG_": IMG_0007.JPG gives 7, which regenerates the
        // expected 4096 bytes.
        const uint64_t seed = std::stoull(path.filename().string().substr(4, 4)); // IMG_<seed>.JPG
        EXPECT_EQ(kavro_test::readFile(path), TransferCameraRig::objectBytes(4096, seed)) << path;
    }
}

} // namespace
