#pragma once

#include "connection/ConnectionServices.h"
#include "foundation/Geometry.h"
#include "foundation/SettingValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace libkavro {

class IPPTConnectionServiceImpl;
class IPPTShutterController;
class QueueServiceImpl;
class RecordingManager;

// The first argument of the control-connection command (Wi-Fi and pairing), and its second.
enum class IPPTControlConnectionCommand : uint32_t {
    ENABLE = 0,
    DISABLE = 1,
    ENABLE_PAIRING = 2,
    DISABLE_PAIRING = 3
};
enum class IPPTControlConnectionService : uint32_t {
    WIFI = 0,
    BLUETOOTH = 1
};

// The camera commands of the vendor control service that hold no state of their own: the autofocus mode and touch
// focus (through the shutter controller), the capture mode (through the recording manager), the remote status, and
// Wi-Fi and pairing.
//
// Guarantees: each answers exactly once: refusals (no connection or queue, an argument out of range) at once on the
// calling thread, otherwise from its task's completion. `setCaptureMode` throws the recording manager's refusals to
// its caller; a change the camera refuses answers OPERATION_FAILED and keeps the old mode.
//
// Ownership: owned by the control service beside the shutter controller and the recording manager it holds by
// reference, which outlive it; the connection and the queue are held weakly. Any thread may call.
class IPPTCameraCommands {
public:
    using Callback = ControlService::Callback;
    using TaskHandle = ControlService::TaskHandle;
    // The sensor size the last live-view frame told, if any.
    using SensorSize = std::function<std::optional<std::pair<float, float>>()>;

    IPPTCameraCommands(std::weak_ptr<IPPTConnectionServiceImpl> connection, std::weak_ptr<QueueServiceImpl> queue,
                       RecordingManager& recordingManager, IPPTShutterController& shutterController,
                       SensorSize sensorSize);

    TaskHandle setTouchAFMode(Callback callback);
    TaskHandle setAutoAFMode(Callback callback);
    // INVALID_PARAMETER for a coordinate outside 0 to 1 or not a number; OPERATION_FAILED before any frame told
    // the sensor size.
    TaskHandle setFocusPoint(const PointFloat2d& point, Callback callback);
    TaskHandle setCaptureMode(CaptureMode mode, Callback callback);
    TaskHandle setRemoteStatus(RemoteFunction function, RemoteStatus status, Callback callback);
    TaskHandle sendControlConnectionCommand(IPPTControlConnectionCommand command, IPPTControlConnectionService service,
                                            Callback callback);

    // The cached orientation of the camera; no camera request.
    static std::optional<SettingValue>
    getCameraOrientation(const std::shared_ptr<IPPTConnectionServiceImpl>& connection);
    // The codes sent for a remote function and status; -1 for a value outside the enumeration.
    static int32_t convertRemoteFunction(RemoteFunction function);
    static int32_t convertRemoteStatus(RemoteStatus status);

private:
    const std::weak_ptr<IPPTConnectionServiceImpl> _vendorConnection;
    const std::weak_ptr<QueueServiceImpl> _queueService;
    RecordingManager& _recordingManager;
    IPPTShutterController& _shutterController;
    const SensorSize _sensorSize;
};

} // namespace libkavro
