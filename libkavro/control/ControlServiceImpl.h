#pragma once

#include "connection/ConnectionServices.h"
#include "control/RecordingManager.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace libkavro {

class ConnectionServiceImpl;

// The protocol-neutral half of a connection's control service: the live-view figures and the recording state.
// The figures are atomics, read from any thread.
class ControlServiceImpl : public ControlService {
public:
    explicit ControlServiceImpl(const std::shared_ptr<ConnectionServiceImpl>& connection);

    ControlServiceImpl(const ControlServiceImpl&) = delete;
    ControlServiceImpl& operator=(const ControlServiceImpl&) = delete;

    std::chrono::steady_clock::time_point getLastFrameTime() const override;
    uint16_t getLiveViewFps() const override;
    const RecordingManager& getRecordingManager() const { return _recordingManager; }
    bool isRecordingVideo() const override { return _recordingManager.isRecordingVideo(); }

protected:
    const std::weak_ptr<ConnectionServiceImpl> _connection;
    // Nanoseconds of the steady clock at the last live-view frame; 0 before the first.
    std::atomic<int64_t> _lastFrameTime{0};
    std::atomic<uint16_t> _liveViewFps{0};
    RecordingManager _recordingManager;
};

} // namespace libkavro
