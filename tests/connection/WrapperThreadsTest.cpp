/*
 * Hammers the wrapper's getters from four threads while the main thread connects and disconnects
 * in a loop. Most results are thrown away, because the calls are there to overlap with the
 * changes.
 */
#include "connection/ConnectionServiceImpl.h"
#include "support/ConnectRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;

// The application reads the wrapper from its own threads while a connect or disconnect runs on another.
TEST(ConnectionWrapperThreads, GettersDuringConnectAndDisconnectLoops) {
    ConnectRig rig;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const auto state = rig.wrapper->getConnectionState();
                // Whatever moment the read falls in, the state must be a definite one.
                EXPECT_NE(state, ConnectionState::UNKNOWN);
                rig.wrapper->getMediaService();
                rig.wrapper->getSettingService();
                rig.wrapper->getControlService();
                rig.wrapper->getInfoService();
                rig.wrapper->getFileService();
                // The local pointer keeps the connection alive during the call, even if the
                // wrapper drops it meanwhile.
                if (const auto connection = rig.wrapper->getDelegate()) connection->getCameraModel();
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        const auto update = rig.connect();
        ASSERT_TRUE(update.has_value());
        EXPECT_EQ(update->code, libkavro::ResultCode::SUCCESS);
        // Even rounds disconnect; after odd ones the next connect has to replace a live
        // connection.
        if (round % 2 == 0) rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
    }
    done = true;
    for (auto& reader : readers) reader.join();
    // Round 19 is odd and leaves its connection up, so it is ended here.
    rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
    EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
}

} // namespace
} // namespace kavro_test
