// The application's crop client is reached through the door into application code, as every callback is: on a
// completion thread, never the task queue's worker, so a crop client that asks the library something and waits for
// the answer gets it at once, and the small thumbnail's load answers once the crop is done; on both roads.
#include "DownloadRig.h"

#include "connection/InfoService.h"
#include "foundation/ServingThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace kavro_test {
namespace {

using libkavro::FileFormat;
using libkavro::ResultCode;

// Asks for the battery level from inside `crop` and waits for the answer, as an application may.
class AskingCropClient : public libkavro::CropClient {
public:
    libkavro::Result crop(const std::string&, int32_t, int32_t, int32_t, int32_t, libkavro::ImageOrientation) override {
        onServingThread = libkavro::onServingThread();
        const auto info = connection ? connection->getInfoService() : nullptr;
        if (!info) return libkavro::Result(ResultCode::OPERATION_FAILED);
        const auto waiter = std::make_shared<ResultWaiter>();
        info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, waiter);
        const auto started = std::chrono::steady_clock::now();
        answer = waiter->wait(std::chrono::seconds(3));
        waited = std::chrono::steady_clock::now() - started;
        return libkavro::Result(ResultCode::SUCCESS);
    }

    std::shared_ptr<libkavro::IPPTConnectionServiceImpl> connection; // set before the load
    std::atomic<bool> onServingThread{false};
    std::optional<libkavro::Result> answer;
    std::chrono::steady_clock::duration waited{};
};

TEST(CropClient, ACropClientThatCallsTheLibraryAndWaitsIsAnswered) {
    for (const Road road : {Road::USB, Road::NETWORK}) {
        SCOPED_TRACE(roadName(road));
        DownloadRig rig(road);
        const auto crops = std::make_shared<AskingCropClient>();
        rig.dependencies().cropClient = crops;
        auto entry = cameraFile(vendorHandle(1, 2), "C1.JPG", ShotDate, 4'000,
                                {u32Property(SmallThumbSize, 3), u32Property(LargeThumbSize, 4)});
        entry.thumbnails = {{0, {1, 2, 3}}, {1, {4, 5, 6, 7}}};
        rig.add(entry);
        ASSERT_TRUE(rig.connect());
        crops->connection = rig.connection;
        const auto load = rig.load(idOf(1), FileFormat::SMALL_THUMB);
        const auto result = load.waiter->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, ResultCode::SUCCESS);
        // The load answered after the crop returned: what the crop client wrote is seen here.
        EXPECT_FALSE(crops->onServingThread) << "the crop client ran where library work waits for it";
        ASSERT_TRUE(crops->answer.has_value()) << "the crop client's question was not answered while it waited";
        EXPECT_LT(crops->waited, std::chrono::seconds(2));
        crops->connection.reset();
    }
}

} // namespace
} // namespace kavro_test
