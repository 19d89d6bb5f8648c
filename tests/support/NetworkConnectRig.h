#pragma once

#include "connection/ConnectionServiceWrapper.h"
#include "connection/Dependencies.h"
#include "foundation/Events.h"
#include "queue/ptp/Transport.h"
#include "simcam/Camera.h"
#include "simcam/PtpIpServer.h"
#include "support/ConnectRig.h"
#include "support/PacketCapture.h"
#include "support/PtpIpDissection.h"
#include "support/SimCameraRig.h"
#include "support/TempDir.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro_test {

// The transport factory of the network road: every channel is a loopback socket to one port, captured once it
// is connected. Threads: any; `_mutex` guards the list of requests.
class LoopbackTransportFactory : public libkavro::TransportFactory {
public:
    LoopbackTransportFactory(uint16_t port, std::shared_ptr<PacketCapture> capture)
        : _port(port), _capture(std::move(capture)) {}

    std::shared_ptr<libkavro::Transport> create(const std::string& name, int kind) override;
    // What was asked for, in order.
    std::vector<std::pair<std::string, int>> requests() const;

private:
    const uint16_t _port;
    const std::shared_ptr<PacketCapture> _capture;
    mutable std::mutex _mutex; // guards `_requests`; a leaf lock
    std::vector<std::pair<std::string, int>> _requests;
};

// An event listener that keeps every event and lets a test wait for one.
class EventCollector : public libkavro::EventListener {
public:
    void onEvent(const libkavro::Event& event) override;
    // True when an event of `type` arrived within `limit`.
    bool waitFor(libkavro::EventType type, std::chrono::milliseconds limit);
    size_t count(libkavro::EventType type) const;

private:
    mutable std::mutex _mutex; // guards `_events`; a leaf lock
    std::condition_variable _arrived;
    std::vector<libkavro::Event> _events;
};

// The simulated camera (a known model) on its PTP/IP face, and the connection entry of a library whose transport
// factory reaches it over loopback sockets; every byte of both channels is captured for tshark.
struct NetworkConnectRig {
    // `timing` is the library's; the system's values unless a test shortens them or gives the clock. With
    // `sharedDatabase`, the rig uses that settings database instead of building its own.
    explicit NetworkConnectRig(simcam::PtpIpServer::Options options = {}, libkavro::Timing timing = {},
                               std::shared_ptr<SettingsDatabase> sharedDatabase = nullptr);
    ~NetworkConnectRig();

    // Connects over the network road; returns the one final update, or empty when there was not exactly one.
    std::optional<libkavro::ProgressUpdate> connect(bool skipInitialisation = false,
                                                    std::shared_ptr<libkavro::EventListener> listener = nullptr,
                                                    std::shared_ptr<ProgressRecorder> recorder = nullptr);
    // The commands the camera received since the last call: operation code and first parameter.
    std::vector<std::pair<uint16_t, std::optional<uint32_t>>> takeCommands();
    // The capture so far, as tshark reads it.
    Dissection dissect();

    std::shared_ptr<SettingsDatabase> database;
    TempDir storage;
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::unique_ptr<simcam::PtpIpServer> server;
    std::shared_ptr<PacketCapture> capture = std::make_shared<PacketCapture>();
    std::shared_ptr<LoopbackTransportFactory> factory;
    // Given to every connect: receives the live-view frames.
    std::shared_ptr<libkavro::StreamListener> streamListener;
    libkavro::Dependencies dependencies;
    // Empty once a test has let go of it.
    std::shared_ptr<libkavro::ConnectionServiceWrapper> wrapper;
};

} // namespace kavro_test
