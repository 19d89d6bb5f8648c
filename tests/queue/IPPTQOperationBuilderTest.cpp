/*
 * Checks what the builder hands to an operation and which input it refuses. Nothing is executed:
 * each test chains setters, calls build with a connection and reads the settings back from the
 * operation. The operation code is the one required setting, and the connection's configuration
 * also has a say, through the feature flag for verbose logging.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "connection/IPPTConnectionServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

using namespace libkavro;

namespace {

// The caller owns the connection. Where it is passed to build as a temporary, it may end right
// after that statement, which is enough for tests that only read settings.
std::shared_ptr<IPPTConnectionServiceImpl> makeConnection(Configuration configuration = {}) {
    Dependencies dependencies;
    dependencies.configuration = std::move(configuration);
    return std::make_shared<IPPTConnectionServiceImpl>(std::move(dependencies));
}

TEST(IPPTQOperationBuilderTest, BuildsWithItsDefaults) {
    const auto connection = makeConnection();
    const auto operation = IPPTQOperationBuilder().operationCode(IPPTOpCode::GetDeviceInfo).build(connection);
    EXPECT_EQ(operation->id, 0u);
    EXPECT_EQ(operation->getOperationCode(), IPPTOpCode::GetDeviceInfo);
    EXPECT_TRUE(operation->getArguments().empty());
    EXPECT_TRUE(operation->getPayload().empty());
    EXPECT_FALSE(operation->getPayloadFile());
    EXPECT_FALSE(operation->isLoggingDisabled());
    EXPECT_FALSE(operation->isKeepaliveTimeoutDisabled());
    // The timeout may be unset, in which case the default applies; either way five seconds must
    // result.
    EXPECT_EQ(operation->getSocketReceiveTimeout().value_or(DefaultConnectTimeout), std::chrono::seconds(5));
    EXPECT_FALSE(operation->responseFileWriter);
    EXPECT_FALSE(operation->onProgress);
    EXPECT_TRUE(operation->responseParams.empty());
}

TEST(IPPTQOperationBuilderTest, CarriesEverySettingIntoTheOperation) {
    // Never opened, because only the identity of the pointer is compared.
    auto file = std::make_shared<std::ifstream>();
    IPPTQOperationBuilder builder;
    builder.id(77)
        .operationCode(IPPTOpCode::FormatStore)
        .arguments({1, 2})
        .arguments({0x00010001}) // replaces the first list
        .payload({9, 8})
        .payloadFile(file)
        .socketReceiveTimeout(std::chrono::seconds(20))
        .disableLogging()
        .disableKeepaliveTimeout();
    const auto first = builder.build(makeConnection());
    // The builder is changed after its first build to show that the operation already built has
    // its own arguments.
    builder.arguments({5});
    const auto second = builder.build(makeConnection());

    EXPECT_EQ(first->id, 77u);
    EXPECT_EQ(first->getOperationCode(), IPPTOpCode::FormatStore);
    EXPECT_EQ(first->getArguments(), std::vector<uint32_t>{0x00010001});
    EXPECT_EQ(first->getPayload(), (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(first->getPayloadFile(), file);
    EXPECT_EQ(first->getSocketReceiveTimeout(), std::chrono::seconds(20));
    EXPECT_TRUE(first->isLoggingDisabled());
    EXPECT_TRUE(first->isKeepaliveTimeoutDisabled());
    EXPECT_NE(first, second);
    EXPECT_EQ(second->getArguments(), std::vector<uint32_t>{5}); // only the later operation changed
    // The payload is there in both, so building does not empty the builder.
    EXPECT_EQ(second->getPayload(), first->getPayload());
}

TEST(IPPTQOperationBuilderTest, RefusesAnOperationWithoutACode) {
    for (auto code :
         {std::optional<IPPTOpCode>{}, std::optional(IPPTOpCode::Undefined), std::optional(IPPTOpCode{0x0000})}) {
        IPPTQOperationBuilder builder;
        // Without a value the setter is not called at all, which covers a code that was never
        // given beside the two that are given but not usable.
        if (code) builder.operationCode(*code);
        try {
            builder.build(makeConnection());
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Must contain at minimum the 'operationCode' parameter");
        }
    }
}

TEST(IPPTQOperationBuilderTest, VerboseLoggingFollowsTheFeatureFlag) {
    struct Case {
        std::optional<std::set<CameraModel>> models; // none: the flag is not configured
        bool disableLogging;
        bool expected;
    };
    // Verbose logging needs the flag to be configured, the model to be covered and logging to be
    // left on. The third case shows that disableLogging wins over a flag that holds for every
    // model.
    const std::vector<Case> cases = {
        {std::nullopt, false, false},
        {std::set<CameraModel>{}, false, true}, // an empty set holds for every model
        {std::set<CameraModel>{}, true, false},
        {std::set<CameraModel>{CameraModel::KAVRO_NILVO}, false, false}, // not the connected model
    };
    for (const auto& c : cases) {
        Configuration configuration;
        // Indexing the map creates the entry, and an empty entry means every model. An
        // unconfigured flag must therefore leave the map untouched.
        if (c.models) configuration.featureFlags[FeatureFlag::VERBOSE_PTP_LOGGING] = *c.models;
        IPPTQOperationBuilder builder;
        builder.operationCode(IPPTOpCode::GetDeviceInfo);
        if (c.disableLogging) builder.disableLogging();
        EXPECT_EQ(builder.build(makeConnection(configuration))->isVerbosePtpLogging(), c.expected);
    }
}

} // namespace
