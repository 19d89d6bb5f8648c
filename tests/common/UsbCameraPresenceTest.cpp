#include "usb/UsbTransactionRules.h"

#include <gtest/gtest.h>

#include "support/ThrowingUSBDelegate.h"

namespace {

using Camera = libkavro::USBCameraDelegate::Camera;

// A platform reports each camera's arrival once, so an arrival the presence refuses is never offered again: it
// may refuse only while the transport holds a camera it is connected or connecting to.
struct Arrival {
    const char* name;
    bool connected;  // the transport's flag when the second camera arrives
    bool connecting; // a connect attempt has not yet come back
    bool firstLeft;  // the first camera departed before the second arrived
    bool accepted;
};

class UsbCameraPresenceArrival : public testing::TestWithParam<Arrival> {};

TEST_P(UsbCameraPresenceArrival, IsRefusedOnlyForTheCameraHeld) {
    const auto& row = GetParam();
    kavro_test::ThrowingUSBDelegate transport;
    UsbCameraPresence presence(transport);
    const Camera first{nullptr, "FIRST", 1, "uuid-1"};
    const Camera second{nullptr, "SECOND", 1, "uuid-2"};
    ASSERT_TRUE(presence.arrive(first, first.uuid, false));
    transport.connected = row.connected;
    if (row.firstLeft) {
        ASSERT_TRUE(presence.depart(first.uuid));
        EXPECT_FALSE(transport.connected);
    }
    EXPECT_EQ(presence.arrive(second, second.uuid, row.connecting), row.accepted);
    EXPECT_EQ(transport.currentCamera.get(), row.accepted ? std::optional(second) : std::optional(first));
    EXPECT_EQ(presence.currentKey(), row.accepted ? second.uuid : first.uuid);
}

// The last row is a replug that comes while a connect attempt to the unplugged camera has been told of the
// departure but its thread has not yet run again.
INSTANTIATE_TEST_SUITE_P(Rows, UsbCameraPresenceArrival,
                         testing::Values(Arrival{"OnlyKnown", false, false, false, true},
                                         Arrival{"Connected", true, false, false, false},
                                         Arrival{"Connecting", false, true, false, false},
                                         Arrival{"AfterTheConnectedOneLeft", true, false, true, true},
                                         Arrival{"WhileConnectingToOneThatLeft", false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
