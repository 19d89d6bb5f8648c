/*
 * Records what a host asks of focus, continuous exposure, connection and remote status, and lets
 * the simulator's side play the camera's reactions. The handlers and the functions below share one
 * CameraControl, created at registration, which must come first because it also adds the two
 * properties changed later. Changes made from the simulator's side run inside the camera's update
 * and queue a property event.
 */
#include "simcam/ControlOperations.h"

namespace simcam {

namespace {

PropertyDesc valueProperty(uint16_t code, PtpValue value) {
    PropertyDesc property;
    property.code = code;
    property.writable = false;
    // Copied here and moved on the next line; the other order would leave the default with a
    // moved-from value.
    property.factoryDefault = value;
    property.current = std::move(value);
    return property;
}

void setAndAnnounce(CameraState& state, uint16_t code, PtpValue value) {
    // Only the current value changes, so the property must have been added before. The event
    // carries just the code, and the value is stored by the time it is queued.
    state.properties[code].current = std::move(value);
    state.queueEvent(ev::DevicePropChanged, {code});
}

// Keeps the two parameters of a request whose first lies in [0, firstLimit] and second in [0, secondLimit].
Reply recorded(std::vector<std::pair<uint32_t, uint32_t>>& log, const Request& request, uint32_t firstLimit,
               uint32_t secondLimit) {
    // Both limits are inclusive, and a refused request leaves no entry. With limits 3 and 1, the
    // pair (3, 1) is kept and (4, 0) is refused; UINT32_MAX lets every value through.
    if (request.param(0) > firstLimit || request.param(1) > secondLimit) return Reply::error(rc::InvalidParameter);
    log.emplace_back(request.param(0), request.param(1));
    return Reply::ok();
}

} // namespace

std::shared_ptr<CameraControl> registerControlOperations(Camera& camera) {
    auto control = std::make_shared<CameraControl>();
    camera.addProperty(valueProperty(prop::AutoFocusState, PtpValue::u32(0)));
    // -1 stands for a timer that is not running.
    camera.addProperty(valueProperty(prop::SelfTimerStatus, PtpValue::integer(dt::INT32, -1)));
    camera.registerOperation({vop::KAControlAutoFocus, false, true, [control](CameraState&, const Request& request) {
                                  switch (request.param(0)) {
                                  case 0:
                                      // A repeated start is counted again although focusing is
                                      // already on.
                                      control->autoFocusing = true;
                                      ++control->autoFocusStarts;
                                      return Reply::ok();
                                  case 1:
                                      control->autoFocusing = false;
                                      ++control->autoFocusStops;
                                      return Reply::ok();
                                  default: return Reply::error(rc::InvalidParameter);
                                  }
                              }});
    camera.registerOperation(
        {vop::KAControlContinuousExposure, false, true, [control](CameraState&, const Request& request) {
             if (request.param(0) > 1) return Reply::error(rc::InvalidParameter);
             // As with autofocus, 0 starts and 1 stops.
             control->continuousRunning = request.param(0) == 0;
             return Reply::ok();
         }});
    camera.registerOperation(
        {vop::KASetFocusCrossPosition, false, true, [control](CameraState&, const Request& request) {
             return recorded(control->focusPositions, request, UINT32_MAX, UINT32_MAX);
         }});
    camera.registerOperation({vop::KaControlConnection, false, true, [control](CameraState&, const Request& request) {
                                  return recorded(control->connectionCommands, request, 3, 1);
                              }});
    camera.registerOperation({vop::KASetRemoteStatus, false, true, [control](CameraState&, const Request& request) {
                                  return recorded(control->remoteStatuses, request, UINT32_MAX, UINT32_MAX);
                              }});
    return control;
}

std::optional<uint32_t> stepAutoFocus(Camera& camera, const std::shared_ptr<CameraControl>& control) {
    std::optional<uint32_t> moved;
    camera.update([&](CameraState& state) {
        // Nothing moves while focusing is off or once the script is used up: the caller gets
        // nullopt and no event is queued. Entries left over when the host stops wait for its next
        // start.
        if (!control->autoFocusing || control->autoFocusScript.empty()) return;
        moved = control->autoFocusScript.front();
        control->autoFocusScript.pop_front();
        setAndAnnounce(state, prop::AutoFocusState, PtpValue::u32(*moved));
    });
    return moved;
}

void tickSelfTimer(Camera& camera) {
    camera.update([](CameraState& state) {
        const auto& current = state.properties[prop::SelfTimerStatus].current;
        // The variant holds the integer as 64 unsigned bits; narrowing to 32 signed bits brings
        // back -1 from its low half.
        const auto seconds = static_cast<int32_t>(std::get<uint64_t>(current.value));
        if (seconds == -1) return;
        // The last second goes straight to idle: 3 becomes 2, then 1, then -1, and the next tick
        // does nothing.
        setAndAnnounce(state, prop::SelfTimerStatus, PtpValue::integer(dt::INT32, seconds > 1 ? seconds - 1 : -1));
    });
}

CameraControl snapshotControl(Camera& camera, const std::shared_ptr<CameraControl>& control) {
    CameraControl copy;
    // Copied inside the update so that the fields belong to one moment; later requests do not
    // alter the copy.
    camera.update([&](CameraState&) { copy = *control; });
    return copy;
}

} // namespace simcam
