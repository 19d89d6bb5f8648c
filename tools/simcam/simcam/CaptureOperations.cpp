/*
 * Turns each release request into one or two new objects and tells the host about them. Every
 * release path runs shoot, which takes an object from the script's queue or generates one, and
 * passes it to announce. That stores the object in the camera's map, appends its handle to a
 * first-in, first-out queue and queues the event; the end-of-transfer operation pops that queue
 * from the front.
 */
#include "simcam/CaptureOperations.h"

#include <cstdio>

namespace simcam {

namespace {

constexpr uint16_t FormatJpeg = 0x3801;
constexpr uint16_t FormatDng = 0xB103;

ObjectEntry generatedObject(CaptureScript& script, bool dng) {
    ObjectEntry object;
    // The full number also becomes the seed, while the name keeps its last four digits: number
    // 12345 gives IMG_2345 with seed 12345.
    const uint32_t number = script.nextNumber++;
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04u.%s", number % 10000, dng ? "DNG" : "JPG");
    object.filename = name;
    object.format = dng ? FormatDng : FormatJpeg;
    object.size = script.size;
    object.seed = number;
    return object;
}

ObjectEntry nextObject(CaptureScript& script, bool dng) {
    // A scripted object is used as it stands, so the requested format matters only for generated
    // ones. A DNG and JPG shot takes two scripted entries when the queue holds them.
    if (script.nextObjects.empty()) return generatedObject(script, dng);
    ObjectEntry object = std::move(script.nextObjects.front());
    script.nextObjects.pop_front();
    return object;
}

void announce(CameraState& state, ObjectEntry object) {
    // Handle 0 asks for a free one, taken just above the highest in the ordered map: with 1 and 5
    // present the new object gets 6.
    if (object.handle == 0) object.handle = state.objects.empty() ? 1 : state.objects.rbegin()->first + 1;
    // Copied out first because the object is moved into the map before the queue and the event
    // need the handle.
    const uint32_t handle = object.handle;
    state.objects.insert_or_assign(handle, std::move(object));
    state.announced.push_back(handle);
    state.queueEvent(ev::RequestObjectTransfer, {handle});
}

Reply releaseStages(CameraState& state, const Request& request) {
    switch (request.param(0)) {
    case stage::Release: shoot(state); return Reply::ok();
    case stage::PressAutofocus:
    case stage::ReleaseAutofocus: return Reply::ok();
    case stage::StartContinuous: state.capture.continuousStarted = true; return Reply::ok();
    case stage::EndContinuous:
        // An end without a start still answers OK but shoots nothing. A burst length of 3 with DNG
        // and JPG makes six objects.
        if (state.capture.continuousStarted) {
            for (unsigned i = 0; i < state.capture.burstLength; ++i) shoot(state);
        }
        state.capture.continuousStarted = false;
        return Reply::ok();
    default: return Reply::error(rc::InvalidParameter);
    }
}

Reply controlBulbExposure(CameraState& state, const Request& request) {
    if (request.param(0) > 1) return Reply::error(rc::InvalidParameter);
    shoot(state);
    return Reply::ok();
}

Reply getThumb(CameraState& state, const Request& request) {
    const ObjectEntry* object = state.findObject(request.param(0));
    if (!object) return Reply::error(rc::InvalidObjectHandle);
    // The size code picks among scripted thumbnails only; the generated bytes are the same for
    // every other code.
    if (const auto scripted = object->thumbnails.find(request.param(1)); scripted != object->thumbnails.end())
        return Reply::withData(DataIn::bytes(scripted->second));
    return Reply::withData(DataIn::seeded(object->seed + 1, 0, ThumbnailSize));
}

Reply endRequestObjectTransfer(CameraState& state, const Request&) {
    // The oldest handle goes whatever the request names, and an empty queue is accepted. The
    // object itself stays in the camera's map.
    if (!state.announced.empty()) state.announced.pop_front();
    return Reply::ok();
}

} // namespace

// One object, or a DNG followed by a JPG.
void shoot(CameraState& state) {
    auto& script = state.capture;
    switch (script.fileFormat) {
    case CaptureScript::FileFormat::JPG: announce(state, nextObject(script, false)); break;
    case CaptureScript::FileFormat::DNG: announce(state, nextObject(script, true)); break;
    case CaptureScript::FileFormat::DNG_JPG:
        announce(state, nextObject(script, true));
        announce(state, nextObject(script, false));
        break;
    }
}

void registerCaptureOperations(Camera& camera) {
    camera.registerOperation({vop::KAReleaseStages, false, true, releaseStages});
    camera.registerOperation({vop::KAControlBulbExposure, false, true, controlBulbExposure});
    camera.registerOperation({op::InitiateCapture, false, true, [](CameraState& state, const Request&) {
                                  shoot(state);
                                  return Reply::ok();
                              }});
    camera.registerOperation({op::GetThumb, false, true, getThumb});
    camera.registerOperation({vop::KAEndRequestObjectTransfer, false, true, endRequestObjectTransfer});
}

} // namespace simcam
