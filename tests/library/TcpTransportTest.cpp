#include "queue/ptp/TcpTransport.h"
#include "support/HangGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavro_test {
namespace {

using namespace std::chrono_literals;

// A listening socket on the loopback address of one family; `valid` is false where the family is not available.
struct Listener {
    // An IPv4 listener takes `v4`, an address of the loopback network in host order.
    explicit Listener(bool v6, in_addr_t v4 = INADDR_LOOPBACK)
        : fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (v6) {
            auto& address = reinterpret_cast<sockaddr_in6&>(storage);
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            size = sizeof address;
        } else {
            auto& address = reinterpret_cast<sockaddr_in&>(storage);
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(v4);
            size = sizeof address;
        }
        valid = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0 && ::listen(fd, 4) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) == 0;
        if (valid) {
            port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                            : reinterpret_cast<sockaddr_in&>(storage).sin_port);
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd;
    bool valid = false;
    uint16_t port = 0;
};

struct Accepted {
    explicit Accepted(const Listener& listener) : fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)) {}
    ~Accepted() {
        if (fd >= 0) ::close(fd);
    }
    Accepted(const Accepted&) = delete;
    Accepted& operator=(const Accepted&) = delete;
    int fd;
};

TEST(TcpTransport, RefusesANameThatIsNoNumericAddress) {
    for (const char* address : {"127.0.0.1", "::1", "192.168.1.20"}) {
        SCOPED_TRACE(address);
        EXPECT_NO_THROW(libkavro::TcpTransportFactory(address, 15740));
    }
    for (const char* address : {"", "localhost", "camera.example", "1.2.3", "127.0.0.1:15740"}) {
        SCOPED_TRACE(address);
        EXPECT_THROW(libkavro::TcpTransportFactory(address, 15740), std::invalid_argument);
        EXPECT_THROW(libkavro::TcpTransport(address, 15740), std::invalid_argument);
    }
}

TEST(TcpTransport, CarriesBytesBothWaysOnEitherFamily) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        Listener listener(v6);
        if (!listener.valid) {
            ASSERT_TRUE(v6) << "no IPv4 loopback";
            continue; // a machine without IPv6
        }
        libkavro::TcpTransport transport(v6 ? "::1" : "127.0.0.1", listener.port);
        EXPECT_EQ(transport.localPort(), 0);
        ASSERT_TRUE(transport.connect(5000));
        EXPECT_FALSE(transport.connect(5000)) << "a second connect";
        EXPECT_NE(transport.localPort(), 0);
        EXPECT_EQ(transport.remotePort(), listener.port);
        Accepted peer(listener);
        ASSERT_GE(peer.fd, 0);

        const uint8_t out[] = {1, 2, 3, 4};
        EXPECT_EQ(transport.send(out, sizeof out), 4);
        uint8_t seen[4] = {};
        EXPECT_EQ(::recv(peer.fd, seen, sizeof seen, MSG_WAITALL), 4);
        EXPECT_EQ(std::vector<uint8_t>(seen, seen + 4), std::vector<uint8_t>(out, out + 4));
        EXPECT_EQ(::send(peer.fd, out, sizeof out, 0), 4);
        uint8_t back[4] = {};
        transport.setReceiveTimeout(5000);
        EXPECT_EQ(transport.receive(back, sizeof back, nullptr), 4);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(out, out + 4));
    }
}

// The transport dials the address it was given, and names it: a listener on a loopback address other than
// 127.0.0.1 is reached there, and only there.
TEST(TcpTransport, DialsTheAddressItWasGiven) {
    Listener listener(false, INADDR_LOOPBACK + 1); // 127.0.0.2
    ASSERT_TRUE(listener.valid);
    libkavro::TcpTransport transport("127.0.0.2", listener.port);
    EXPECT_EQ(transport.peer(), "127.0.0.2:" + std::to_string(listener.port));
    EXPECT_TRUE(transport.connect(5000)) << std::strerror(errno);
    libkavro::TcpTransport v6("::1", 15740);
    EXPECT_EQ(v6.peer(), "[::1]:15740");
}

// A camera that stops reading fills the socket's buffers: the send gives up after the time-out instead of blocking
// for ever, and says how far it got.
TEST(TcpTransport, SendGivesUpOnAPeerThatStopsReading) {
    Listener listener(false);
    ASSERT_TRUE(listener.valid);
    libkavro::TcpTransport transport("127.0.0.1", listener.port);
    ASSERT_TRUE(transport.connect(5000));
    Accepted peer(listener); // never reads
    transport.setReceiveTimeout(50);
    const std::vector<uint8_t> payload(64u << 20, 0x5A); // far beyond what the two socket buffers hold
    auto call = std::async(std::launch::async, [&] { return transport.send(payload.data(), payload.size()); });
    const int64_t sent = returnedWithin(call, 60'000ms, "send to a peer that stops reading");
    EXPECT_LT(sent, static_cast<int64_t>(payload.size()));
    EXPECT_NE(sent, 0) << "0 means the peer closed";
}

// A camera that reads slowly but steadily keeps the socket's buffers full for far longer than the time-out: the
// send goes on as long as the peer takes bytes, and every byte arrives. 5 MB, past what the two buffers hold, to a
// peer taking 64 KB every 100 ms (about 8 s in all), against a time-out of 3 s: wide enough that a reader starved by
// a loaded machine still takes bytes within it.
TEST(TcpTransport, SendGoesOnWhileAPeerTakesBytesSlowly) {
    Listener listener(false);
    ASSERT_TRUE(listener.valid);
    libkavro::TcpTransport transport("127.0.0.1", listener.port);
    ASSERT_TRUE(transport.connect(5000));
    Accepted peer(listener);
    transport.setReceiveTimeout(3000);
    const std::vector<uint8_t> payload(5u << 20, 0x5A);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> piece(64 * 1024);
        size_t taken = 0;
        while (taken < payload.size()) {
            const ssize_t count = ::recv(peer.fd, piece.data(), piece.size(), 0);
            if (count <= 0) break;
            taken += static_cast<size_t>(count);
            std::this_thread::sleep_for(100ms); // the camera's own pace
        }
        return taken;
    });
    auto call = std::async(std::launch::async, [&] { return transport.send(payload.data(), payload.size()); });
    EXPECT_EQ(returnedWithin(call, 120'000ms, "send to a slow reader"), static_cast<int64_t>(payload.size()));
    EXPECT_EQ(returnedWithin(reader, 120'000ms, "the slow reader"), payload.size());
}

} // namespace
} // namespace kavro_test
