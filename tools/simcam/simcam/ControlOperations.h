#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "simcam/Camera.h"

// The camera control a tethering host steers besides live view and capture: autofocus start and stop with the
// autofocus state property, the continuous series, the touch-focus point, Wi-Fi and pairing, the remote status,
// and the self-timer countdown property.
namespace simcam {

namespace vop {
constexpr uint16_t KAControlAutoFocus = 0x9016;
constexpr uint16_t KAControlContinuousExposure = 0x901A;
constexpr uint16_t KASetFocusCrossPosition = 0x9022;
constexpr uint16_t KaControlConnection = 0x902D;
constexpr uint16_t KASetRemoteStatus = 0x9030;
} // namespace vop

namespace prop {
constexpr uint16_t SelfTimerStatus = 0xD627; // INT32: seconds left, -1 when no self-timer runs
constexpr uint16_t AutoFocusState = 0xD62C;  // UINT32: 0 standby, 1 searching, 2 found, 3 not found
} // namespace prop

// What the camera's control did. Handlers read and change it under the camera's lock; tests under `Camera::update`
// and `snapshotControl`.
struct CameraControl {
    // The autofocus states the next autofocus start walks through, one per `stepAutoFocus`, oldest first.
    std::deque<uint32_t> autoFocusScript;
    bool autoFocusing = false;
    unsigned autoFocusStarts = 0;
    unsigned autoFocusStops = 0;
    // The continuous series (0x901A 0 starts, 1 stops) and the parameters of every accepted request, in order.
    bool continuousRunning = false;
    std::vector<std::pair<uint32_t, uint32_t>> focusPositions;
    std::vector<std::pair<uint32_t, uint32_t>> connectionCommands;
    std::vector<std::pair<uint32_t, uint32_t>> remoteStatuses;
};

// Registers the operations and the properties 0xD62C (0) and 0xD627 (-1). KAControlAutoFocus takes 0 (start) and 1
// (stop), KAControlContinuousExposure 0 and 1, KaControlConnection commands 0 to 3 with services 0 and 1; any other
// parameter is refused with InvalidParameter. A start while the camera already focuses answers as a fault scripts
// it (the camera's 0x201E is `Fault::respond`).
std::shared_ptr<CameraControl> registerControlOperations(Camera& camera);

// While autofocus runs, moves the autofocus state to the next scripted state with a DevicePropChanged and returns
// it; nothing when autofocus is not running or the script is used up.
std::optional<uint32_t> stepAutoFocus(Camera& camera, const std::shared_ptr<CameraControl>& control);

// One tick of the self-timer: the property counts down by one second with a DevicePropChanged, from 1 to -1 (no
// self-timer); a property at -1 stays.
void tickSelfTimer(Camera& camera);

// A copy of the control's record, taken under the camera's lock.
CameraControl snapshotControl(Camera& camera, const std::shared_ptr<CameraControl>& control);

} // namespace simcam
