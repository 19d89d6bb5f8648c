/*
 * Drives a CameraAccess against a simulated camera and checks that a read gives either a complete
 * value or nothing. TransferCameraRig supplies both ends: properties, objects and faults go in
 * through the rig, and the answers come back through rig.access. For object reads the order is
 * queueObject(), shoot(), then the read. An injected fault is used up by an exchange of the
 * operation it names, so it is set just before the call it is meant for.
 */
#include "CameraAccess.h"

#include "simcam/Codes.h"
#include "support/AppLogCapture.h"
#include "support/FileSizeLimit.h"
#include "support/Shell.h"
#include "support/TransferCameraRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using kavro_test::AppLogCapture;
using kavro_test::FileSizeLimit;
using kavro_test::TransferCameraRig;

namespace {

TEST(CameraAccessTest, PropertyReadsTakeExactlyFourBytes) {
    TransferCameraRig rig;
    // The width decides, not the number: 400 as u16 (two bytes) or UINT64 (eight bytes) gives
    // nothing, though it would fit. 0xFFFFFFFF comes out as 4294967295 and not -1, so the text is
    // made from an unsigned value.
    const std::vector<std::pair<simcam::PtpValue, std::optional<std::string>>> cases = {
        {simcam::PtpValue::u32(400), "400"},
        {simcam::PtpValue::u32(0xFFFFFFFF), "4294967295"},
        {simcam::PtpValue::u16(400), std::nullopt},
        {simcam::PtpValue{simcam::dt::UINT64, uint64_t{400}}, std::nullopt},
    };
    for (const auto& [value, text] : cases) {
        rig.addProperty(0xD610, value);
        EXPECT_EQ(rig.access->getSensitivity(), text);
    }
    simcam::Fault empty;
    // An empty data phase must give no value; it must not be read as 0.
    empty.truncateDataTo = 0;
    rig.rig.camera->injectFault(simcam::op::GetDevicePropValue, empty);
    EXPECT_EQ(rig.access->getSensitivity(), std::nullopt);
    rig.rig.camera->injectFault(simcam::op::GetDevicePropValue, simcam::Fault::respond(simcam::rc::GeneralError));
    EXPECT_EQ(rig.access->getSensitivity(), std::nullopt);

    // Both faults are used up by now. If one were still pending, this read of another property
    // would fail as well.
    rig.addProperty(0xD628, simcam::PtpValue::u32(30));
    EXPECT_EQ(rig.access->getBulbTimeSeconds(), 30u);
}

TEST(CameraAccessTest, NothingWithoutAVendorConnection) {
    CameraAccess access([] { return std::shared_ptr<libkavro::ConnectionServiceImpl>(); });
    EXPECT_EQ(access.getSensitivity(), std::nullopt);
    EXPECT_EQ(access.getObjectInfo(), std::nullopt);
    // Starts as true so that the check below proves the call wrote the flag even with no
    // connection to ask.
    bool cameraAnswered = true;
    EXPECT_EQ(access.readObjectPiece(0, 1024, &cameraAnswered), std::nullopt);
    EXPECT_FALSE(cameraAnswered);
    EXPECT_FALSE(access.endRequestObjectTransfer());
}

TEST(CameraAccessTest, ObjectInfoOfTheAnnouncedObject) {
    TransferCameraRig rig;
    rig.queueObject("KV000001.DNG", 9000, 3);
    rig.shoot();
    const auto info = rig.access->getObjectInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->filename, "KV000001.DNG");
    EXPECT_EQ(info->dataset.objectCompressedSize, 9000u);

    // A refused info request does not end the transfer: endRequestObjectTransfer() still succeeds
    // afterwards, and it is that call which drops the object.
    rig.rig.camera->injectFault(simcam::op::GetObjectInfo, simcam::Fault::respond(simcam::rc::GeneralError));
    EXPECT_EQ(rig.access->getObjectInfo(), std::nullopt);
    EXPECT_TRUE(rig.access->endRequestObjectTransfer());
    EXPECT_EQ(rig.access->getObjectInfo(), std::nullopt); // nothing announced any longer
}

// Pieces asked for one after the other bring the whole object, the last one short, and nothing past its end.
TEST(CameraAccessTest, PiecesBringTheWholeObject) {
    TransferCameraRig rig;
    // 716805 bytes in pieces of 262144 take three reads, at offsets 0, 262144 and 524288, and the
    // last one brings 192517 bytes.
    const uint32_t size = 700 * 1024 + 5, piece = 256 * 1024;
    rig.queueObject("KV000001.JPG", size, 11, "\xFF\xD8\xFF\xE1");
    rig.shoot();
    std::string received;
    for (uint32_t offset = 0; offset < size; offset += piece) {
        const auto bytes = rig.access->readObjectPiece(offset, piece);
        ASSERT_TRUE(bytes) << offset;
        EXPECT_EQ(bytes->size(), std::min(piece, size - offset)) << offset;
        received.append(bytes->begin(), bytes->end());
    }
    // Reading exactly at the end gives an empty vector and not nullopt, so a caller can tell the
    // end of the object from a failed read.
    EXPECT_EQ(rig.access->readObjectPiece(size, piece), std::vector<uint8_t>());
    // cmp judges the bytes against the object the camera made.
    kavro_test::writeFile(rig.cache / "received", received);
    // The size, the number 11 and the leading bytes must be the same as in queueObject() above, or
    // the two files differ for a reason unrelated to the transfer.
    kavro_test::writeFile(rig.cache / "expected", TransferCameraRig::objectBytes(size, 11, "\xFF\xD8\xFF\xE1"));
    const auto judged = kavro_test::runCommand("cmp " + kavro_test::shellQuoted((rig.cache / "expected").string()) +
                                               " " + kavro_test::shellQuoted((rig.cache / "received").string()));
    EXPECT_EQ(judged.status, 0) << judged.text;
}

// A piece that does not come whole is none, and says whether the camera refused it or the transport gave up (the
// Windows transport names every exchange it gave up on GeneralError).
TEST(CameraAccessTest, AFailedPieceIsNoneAndSaysWhoseFailureItWas) {
    struct Case {
        const char* what;
        simcam::Fault fault;
        bool cameraAnswered;
    };
    const auto fault = [](auto set) {
        simcam::Fault f;
        set(f);
        return f;
    };
    // The request is for 307200 bytes, so an unplug after 100000 falls inside the data. In the
    // second case all the data arrives and only the closing response refuses it, so complete data
    // alone does not make a piece valid.
    const std::vector<Case> cases = {
        {"unplugged mid-data", fault([](auto& f) { f.unplugAfter = 100000; }), false},
        {"refused after the data", fault([](auto& f) { f.responseAfterData = simcam::rc::AccessDenied; }), true},
        {"refused before any data", simcam::Fault::respond(simcam::rc::AccessDenied), true},
        {"given up on", simcam::Fault::respond(simcam::rc::GeneralError), false},
    };
    for (const auto& c : cases) {
        // A new rig for each case, because the first case leaves its camera unplugged.
        TransferCameraRig rig;
        rig.queueObject("KV000001.JPG", 300 * 1024, 1);
        rig.shoot();
        rig.rig.camera->injectFault(simcam::op::GetPartialObject, c.fault);
        // Starts as the opposite of the expected answer, so a call that never sets the flag fails
        // the check.
        bool cameraAnswered = !c.cameraAnswered;
        EXPECT_EQ(rig.access->readObjectPiece(0, 300 * 1024, &cameraAnswered), std::nullopt) << c.what;
        EXPECT_EQ(cameraAnswered, c.cameraAnswered) << c.what;
    }
}

} // namespace
