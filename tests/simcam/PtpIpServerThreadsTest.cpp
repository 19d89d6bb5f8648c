// The simulated camera's PTP/IP door: channel roles from first packets, and hosts whose handshakes fail in every
// way leaving nothing behind for the next one. Hosts are written by hand, to make the handshakes no real host
// makes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "queue/ptp/PtpIpPackets.h"
#include "simcam/Codes.h"
#include "simcam/PtpIpServer.h"
#include "support/PtpIpBytes.h"
#include "support/PtpIpRawHost.h"

namespace {

using kavro_test::PtpIpRawHost;
using Notice = simcam::PtpIpServer::Notice;
using namespace std::chrono_literals;

constexpr uint32_t InitFailure = 5;
constexpr uint32_t InitEventAck = 4;
constexpr uint32_t RejectedInitiator = 1;
constexpr uint32_t Unspecified = 3;

// Every notice the server gave, in order, and a wait for one of a kind.
class NoticeLog {
public:
    std::function<void(const Notice&)> recorder() {
        return [this](const Notice& notice) {
            {
                std::lock_guard lock(_mutex);
                _notices.push_back(notice);
            }
            _changed.notify_all();
        };
    }
    // The text of the first notice of `kind` after the `skip` earlier ones, or none within 10 s.
    std::optional<std::string> waitFor(Notice::Kind kind, size_t skip = 0) {
        std::unique_lock lock(_mutex);
        std::optional<std::string> found;
        _changed.wait_for(lock, 10s, [&] {
            size_t seen = 0;
            for (const auto& notice : _notices) {
                if (notice.kind == kind && seen++ == skip) found = notice.text;
            }
            return found.has_value();
        });
        return found;
    }
    std::vector<Notice::Kind> kinds() const {
        std::lock_guard lock(_mutex);
        std::vector<Notice::Kind> kinds;
        for (const auto& notice : _notices) kinds.push_back(notice.kind);
        return kinds;
    }

private:
    mutable std::mutex _mutex; // guards `_notices`; a leaf lock
    std::condition_variable _changed;
    std::vector<Notice> _notices;
};

struct Door {
    explicit Door(std::chrono::milliseconds eventChannelTimeout = 10s) {
        simcam::PtpIpServer::Options options;
        options.firstPacketTimeout = 10s;
        options.eventChannelTimeout = eventChannelTimeout;
        options.onNotice = notices.recorder();
        server = std::make_unique<simcam::PtpIpServer>(camera, std::move(options));
    }
    PtpIpRawHost host() const { return PtpIpRawHost(server->port()); }

    NoticeLog notices; // before the server, which tells it
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::unique_ptr<simcam::PtpIpServer> server;
};

std::vector<uint8_t> bytesOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Whatever a connection sends first, if it is no init request it is refused and closed, and the host whose
// command channel waits for its event channel meanwhile goes on as if nothing had happened.
TEST(PtpIpServerDoor, FirstPacketsThatAreNoFittingInitRequestAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> firstPacket;
        uint32_t reason;
        const char* error;
    };
    const Case cases[] = {
        {"an operation request", libkavro::IPPTOperationReq{1, simcam::op::GetDeviceInfo, 0, {}}.encode(), Unspecified,
         "a first packet of type 6 is no init request"},
        {"a probe request", bytesOf(libkavro::encodeProbeRequest()), Unspecified,
         "a first packet of type 13 is no init request"},
        {"an init request longer than any", kavro_test::packetHeader(1 << 20, 1), Unspecified,
         "a first packet of type 1 and length 1048576 is no init request"},
        {"a length below a header", kavro_test::packetHeader(4, 1), Unspecified,
         "a first packet of type 1 and length 4 is no init request"},
        {"an event channel of another connection", bytesOf(libkavro::encodeInitEventRequest(7)), RejectedInitiator,
         "event channel refused: no command channel waits for connection 7"},
        {"an event request without its number", kavro_test::packetHeader(8, 3), RejectedInitiator,
         "event channel refused: no command channel waits for connection (no number in 0 bytes)"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Door door;
        PtpIpRawHost waiting = door.host();
        const auto number = waiting.openCommandChannel();
        ASSERT_TRUE(number);

        PtpIpRawHost stranger = door.host();
        const auto channel = stranger.channel();
        ASSERT_TRUE(channel && PtpIpRawHost::send(*channel, testCase.firstPacket));
        const auto answer = PtpIpRawHost::read(*channel);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header.type, InitFailure);
        EXPECT_EQ(answer->body, kavro_test::concat({{static_cast<uint8_t>(testCase.reason), 0, 0, 0}}));
        EXPECT_TRUE(PtpIpRawHost::closedByPeer(*channel));
        EXPECT_THAT(door.server->errors(), testing::ElementsAre(testCase.error));

        const auto eventAnswer = waiting.openEventChannel(*number);
        ASSERT_TRUE(eventAnswer);
        EXPECT_EQ(eventAnswer->header.type, InitEventAck);
        EXPECT_EQ(waiting.operation(simcam::op::OpenSession, {1}), simcam::rc::OK);
    }
}

// A host acknowledged on its command channel that then leaves, or stays without opening its event channel for the
// time-out, is closed and forgotten: the next host gets a handshake of its own, with the next connection number.
TEST(PtpIpServerDoor, AHostThatFailsBetweenItsHandshakesLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool leaves; // else it stays silent
        const char* notice;
    };
    const Case cases[] = {
        {"leaves", true, "the host of connection 1 left between its two handshakes"},
        {"stays silent", false, "no event channel for connection 1 in time"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Door door(testCase.leaves ? 10s : 50ms);
        PtpIpRawHost first = door.host();
        ASSERT_EQ(first.openCommandChannel("first"), 1u);
        if (testCase.leaves) {
            first.command.reset();
        } else {
            EXPECT_TRUE(PtpIpRawHost::closedByPeer(*first.command)); // closed when the time-out ran out
        }
        EXPECT_EQ(door.notices.waitFor(Notice::Kind::HANDSHAKE_FAILED), testCase.notice);
        EXPECT_THAT(door.server->errors(), testing::IsEmpty()); // no bytes were at fault

        door.server->setEventChannelTimeout(10s); // the next host has all the time it needs
        PtpIpRawHost next = door.host();
        ASSERT_EQ(next.openCommandChannel("next"), 2u);
        const auto answer = next.openEventChannel(2);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header.type, InitEventAck);
        EXPECT_EQ(next.operation(simcam::op::OpenSession, {1}), simcam::rc::OK);
        EXPECT_EQ(door.notices.waitFor(Notice::Kind::SESSION_OPENED), "next");
        EXPECT_EQ(door.server->hostName(), "next");
    }
}

// A connection that sends nothing, or half a header, holds up no host: the greeter never waits on one socket.
TEST(PtpIpServerDoor, AConnectionThatSaysLittleHoldsUpNoHost) {
    Door door;
    PtpIpRawHost silent = door.host();
    const auto quiet = silent.channel();
    const auto halting = silent.channel();
    ASSERT_TRUE(quiet && halting);
    ASSERT_TRUE(PtpIpRawHost::send(*halting, kavro_test::packetHeader(40, 1)));

    PtpIpRawHost host = door.host();
    ASSERT_TRUE(host.join());
    EXPECT_EQ(host.operation(simcam::op::OpenSession, {1}), simcam::rc::OK);
    door.camera->raiseEvent(simcam::ev::ObjectAdded, {5});
    const auto event = PtpIpRawHost::read(*host.event);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->header.type, 8u);
}

// One host at a time: a second one gets its ack only once the first has gone, then the next connection number.
TEST(PtpIpServerDoor, ASecondHostIsAcknowledgedWhenTheFirstHasGone) {
    Door door;
    PtpIpRawHost first = door.host();
    ASSERT_TRUE(first.join("first"));
    PtpIpRawHost second = door.host();
    second.command = second.channel();
    ASSERT_TRUE(second.command);
    ASSERT_TRUE(PtpIpRawHost::send(
        *second.command, libkavro::PtpIpInitCommandRequest{{}, "second", libkavro::PtpIpProtocolVersion}.encode()));
    EXPECT_EQ(first.operation(simcam::op::OpenSession, {1}), simcam::rc::OK);
    first.command->close();

    const auto ack = PtpIpRawHost::read(*second.command);
    ASSERT_TRUE(ack);
    EXPECT_EQ(libkavro::PtpIpInitCommandAck::decodeBody(ack->body).connectionNumber, 2u);
    // The ack went out after the first session was over, not before.
    EXPECT_THAT(door.notices.kinds(), testing::ElementsAre(Notice::Kind::SESSION_OPENED, Notice::Kind::SESSION_CLOSED));
    const auto answer = second.openEventChannel(2);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.type, InitEventAck);
    EXPECT_EQ(door.notices.waitFor(Notice::Kind::SESSION_OPENED, 1), "second");
}

} // namespace
