// A camera that answers a question about one property with another property's description, on both roads: the
// answer is broken, and nothing of it reaches the answer or the setting cache.
#include "foundation/StringUtils.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/ResultWaiter.h"
#include "support/Road.h"
#include "support/SettingRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using namespace libkavro;

// The standard setting properties on a camera connected by the library's own connect on `road`.
struct DescribedRig {
    explicit DescribedRig(Road road) {
        if (road == Road::USB) {
            usb = std::make_unique<ConnectRig>();
            camera = usb->camera;
            addStandardSettingProperties(*camera, usb->database->dbService);
            const auto update = usb->connect();
            connected = update && update->code == ResultCode::SUCCESS;
            connection = usb->wrapper->getDelegate();
        } else {
            network = std::make_unique<NetworkConnectRig>();
            camera = network->camera;
            addStandardSettingProperties(*camera, network->database->dbService);
            const auto update = network->connect(true);
            connected = update && update->code == ResultCode::SUCCESS;
            connection = network->wrapper->getDelegate();
        }
        service =
            std::dynamic_pointer_cast<IPPTSettingServiceImpl>(connection ? connection->getSettingService() : nullptr);
    }
    ~DescribedRig() {
        service.reset();
        connection.reset();
        if (usb) usb->wrapper->disconnect(DisconnectMethod::NORMAL);
        if (network) network->wrapper->disconnect(DisconnectMethod::NORMAL);
    }

    Result read(SettingType type) {
        const auto waiter = std::make_shared<ResultWaiter>();
        service->getSetting(type, Priority::NORMAL, waiter);
        const auto answer = waiter->wait();
        return answer ? *answer : Result(ResultCode::UNKNOWN_ERROR);
    }

    std::unique_ptr<ConnectRig> usb;
    std::unique_ptr<NetworkConnectRig> network;
    std::shared_ptr<simcam::Camera> camera;
    bool connected = false;
    std::shared_ptr<ConnectionServiceImpl> connection;
    std::shared_ptr<IPPTSettingServiceImpl> service;
};

TEST(DescriptorAnswers, AnotherPropertysDescriptionIsABrokenAnswerOnBothRoads) {
    struct Case {
        SettingType asked;
        uint32_t described; // the property the camera describes instead
    };
    const std::vector<Case> cases{
        {SettingType::SENSITIVITY, 0xD004},           // a file format answered as the sensitivity
        {SettingType::EXPOSURE_COMPENSATION, 0x500F}, // one exposure value for another
        {SettingType::COLORMODE, 0x5010},             // the colour mode's own property, chosen by the streams
    };
    for (const Road road : {Road::USB, Road::NETWORK}) {
        DescribedRig rig(road);
        ASSERT_TRUE(rig.connected && rig.service) << road;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << road << " " << c.asked);
            rig.service->removeCachedSetting(c.asked);
            simcam::Fault other;
            other.answerFor = c.described;
            rig.camera->injectFault(simcam::op::GetDevicePropDesc, other);
            ScopedLogCapture log;
            EXPECT_EQ(rig.read(c.asked).code, ResultCode::READ_ERROR);
            EXPECT_FALSE(rig.service->getCachedSetting(c.asked)) << "nothing of a broken answer is cached";
            const auto messages = log.takeMessages();
            const std::string told = "but the camera described " + to_hex_string(c.described);
            EXPECT_TRUE(std::ranges::any_of(messages, [&](const std::string& m) { return m.ends_with(told); }));
            const Result honest = rig.read(c.asked);
            EXPECT_EQ(honest.code, ResultCode::SUCCESS) << "the next answer stands on its own";
            if (c.asked != SettingType::COLORMODE) {
                EXPECT_TRUE(rig.service->getCachedSetting(c.asked));
            }
        }
    }
}

} // namespace
} // namespace kavro_test
