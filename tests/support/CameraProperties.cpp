/*
 * Puts property values into a simulated camera: two of the functions write the factory default
 * together with the current value, the third moves the current value alone.
 */
#include "support/CameraProperties.h"

#include "simcam/Codes.h"

namespace kavro_test {

void addProperty(simcam::Camera& camera, uint16_t code, const simcam::PtpValue& value) {
    simcam::PropertyDesc property;
    property.code = code;
    property.factoryDefault = value;
    property.current = value;
    camera.addProperty(std::move(property));
}

void setProperty(simcam::Camera& camera, uint16_t code, const simcam::PtpValue& value) {
    camera.update([&](simcam::CameraState& state) {
        auto& property = state.properties[code];
        property.code = code;
        property.factoryDefault = value;
        property.current = value;
    });
}

void changeProperty(simcam::Camera& camera, uint16_t code, const simcam::PtpValue& value) {
    camera.update([&](simcam::CameraState& state) {
        // The factory default stays as it was; the value is in place before the event that
        // announces it is queued, both within one update.
        state.properties[code].current = value;
        state.queueEvent(simcam::ev::DevicePropChanged, {code});
    });
}

} // namespace kavro_test
