// A camera that answers a question about one object with another object's properties, on both roads: the answer is
// broken, and nothing of it reaches the catalogue.

#include "DownloadRig.h"

#include "media/MediaObjectFiles.h"
#include "simcam/CatalogueOperations.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace kavro_test {
namespace {

using libkavro::ResultCode;

// Both objects are JPGs with the same date, so the handle is what tells the two answers apart. The
// second one is added to the camera after connecting and its handle is handed to the service
// directly; the first is there from the start and supplies the wrong answer.
TEST(ObjectAnswers, AnotherObjectsPropertiesAreABrokenAnswerOnBothRoads) {
    for (const Road road : {Road::USB, Road::NETWORK}) {
        SCOPED_TRACE(roadName(road));
        DownloadRig rig(road);
        const uint32_t known = vendorHandle(1, 2);
        rig.add(cameraFile(known, "P1.JPG", ShotDate, 4096));
        ASSERT_TRUE(rig.connect());
        const uint32_t asked = vendorHandle(2, 2);
        rig.camera().addObject(cameraFile(asked, "P2.JPG", ShotDate, 2048));
        ASSERT_TRUE(rig.media()->addObjectHandle(asked));

        // The fault makes the reply to a question about object 2 carry the properties of object 1.
        // It is not removed before the second request below, so that request succeeds only because
        // the fault is used up by one answer.
        simcam::Fault other;
        other.answerFor = known;
        rig.camera().injectFault(simcam::vop::GetObjectPropList, other);
        ScopedLogCapture log;
        const auto broken = std::make_shared<ResultWaiter>();
        rig.media()->getMediaObjectInfo(idOf(2), libkavro::Priority::NORMAL, broken);
        ASSERT_TRUE(broken->wait());
        EXPECT_EQ(broken->wait()->code, ResultCode::READ_ERROR);
        EXPECT_TRUE(logged(log.takeMessages(),
                           "IPPTMediaServiceImpl: the camera answered the properties of object handle 0x80000022 "
                           "with another object's"));
        // The entry for the handle must survive the broken answer, still uninitialised, so that
        // the same object can be asked about again.
        const auto object = rig.media()->getObjectInfo(idOf(2));
        ASSERT_TRUE(object);
        EXPECT_FALSE(libkavro::isObjectInfoInitialized(*object)) << "nothing of the other object's answer is kept";

        const auto honest = std::make_shared<ResultWaiter>();
        rig.media()->getMediaObjectInfo(idOf(2), libkavro::Priority::NORMAL, honest);
        ASSERT_TRUE(honest->wait());
        EXPECT_EQ(honest->wait()->code, ResultCode::SUCCESS);
        EXPECT_EQ(rig.media()->getObjectInfo(idOf(2))->name, "P2");
    }
}

} // namespace
} // namespace kavro_test
