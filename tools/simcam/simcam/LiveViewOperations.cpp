/*
 * Simulates live view by registering handlers that share one `LiveView` record with the test. A
 * live-view switch on does not change the supported streams itself: it notes the wanted stream,
 * and the wrapped GetDevicePropValue publishes it once enough reads of the property have passed.
 * Switching off and the recording switches take effect at once. Frames are built on request from
 * the script, with the running frame count as their seed.
 */
#include "simcam/LiveViewOperations.h"

#include "simbus/Bytes.h"
#include "simcam/SeededBytes.h"

#include <limits>

namespace simcam {

namespace {

constexpr uint32_t PhotoLiveViewStream = 0x20001;
constexpr uint32_t VideoLiveViewStream = 0x30001;
constexpr uint32_t VideoRecordingStream = 0x10001;
constexpr size_t FrameHeaderSize = 20;

void setStreams(CameraState& state, uint16_t code, uint32_t value) {
    auto& property = state.properties[code];
    // An unchanged value raises no event, so switching off twice reports a single change.
    if (property.current == PtpValue::u32(value)) return;
    property.current = PtpValue::u32(value);
    state.queueEvent(ev::DevicePropChanged, {code});
}

PropertyDesc uint32Property(uint16_t code, uint32_t value, bool writable) {
    PropertyDesc property;
    property.code = code;
    property.writable = writable;
    property.factoryDefault = PtpValue::u32(value);
    property.current = PtpValue::u32(value);
    return property;
}

Reply liveViewSwitch(CameraState& state, LiveView& liveView, bool on, uint32_t stream) {
    // Switching on only arms the change and restarts the read count; the GetDevicePropValue
    // wrapper completes it. A second switch on before that starts the count again.
    if (on) {
        liveView.readsSinceSwitch = 0;
        liveView.switchedTo = stream;
    } else {
        // Drops a change still waiting for its read, since otherwise a later read would turn the
        // stream on after the host had switched it off.
        liveView.switchedTo.reset();
        setStreams(state, prop::SupportedStreams, 0);
    }
    return Reply::ok();
}

} // namespace

std::vector<uint8_t> encodeLiveViewFrame(const std::vector<uint8_t>& metadata, uint32_t jpegSize, uint64_t seed,
                                         std::optional<uint32_t> imageOffset) {
    // The image starts right after the metadata: with 10 bytes of metadata the offset is 30.
    const auto offset = static_cast<uint32_t>(FrameHeaderSize + metadata.size());
    ByteWriter writer;
    // The fields before the offset take 1+1+2+2+4+4+2 = 16 bytes, and the offset's own 4 make up
    // `FrameHeaderSize`. A change to either must keep them equal, or the offset no longer points
    // at the image.
    writer.u8(1).u8(0).u16(0).u16(0).u32(0).u32(0).u16(0).u32(imageOffset.value_or(offset));
    writer.bytes(metadata);
    std::vector<uint8_t> jpeg(jpegSize);
    for (uint32_t i = 0; i < jpegSize; ++i) jpeg[i] = seededByte(seed, i);
    // The two markers need four bytes. A smaller image keeps its seeded bytes only, and the check
    // also stops `jpegSize - 2` from wrapping below zero.
    if (jpegSize >= 4) {
        jpeg[0] = 0xFF;
        jpeg[1] = 0xD8;
        jpeg[jpegSize - 2] = 0xFF;
        jpeg[jpegSize - 1] = 0xD9;
    }
    writer.bytes(jpeg);
    return writer.take();
}

std::shared_ptr<LiveView> registerLiveViewOperations(Camera& camera, uint32_t frameRate, LiveViewScript script,
                                                     std::chrono::milliseconds latency) {
    auto liveView = std::make_shared<LiveView>();
    liveView->script = std::move(script);
    camera.addProperty(uint32Property(prop::SupportedStreams, 0, false));
    camera.addProperty(uint32Property(prop::EnabledStreams, 0, true));
    camera.addProperty(uint32Property(prop::VideoFrameRate, frameRate, false));

    OperationHandler standardRead;
    // The present handler is copied before the registration below replaces it, so that the wrapper
    // can pass reads on to it. GetDevicePropValue must therefore be registered before this
    // function runs.
    camera.update([&standardRead](CameraState& state) {
        if (const auto* spec = state.operations->find(op::GetDevicePropValue)) standardRead = spec->handler;
    });
    camera.registerOperation(
        {op::GetDevicePropValue, false, true, [liveView, standardRead](CameraState& state, const Request& request) {
             // Reads count only while a switch is pending, because the increment comes last in the
             // condition. With `streamAfterReads` at 2, the first read makes the count 1 and still
             // answers 0; the second makes it 2 and changes the property before `standardRead`
             // runs, so that same read answers the new stream.
             if (request.param(0) == prop::SupportedStreams && liveView->switchedTo &&
                 liveView->script.streamAfterReads &&
                 ++liveView->readsSinceSwitch >= *liveView->script.streamAfterReads) {
                 setStreams(state, prop::SupportedStreams, *liveView->switchedTo);
                 liveView->switchedTo.reset();
             }
             return standardRead(state, request);
         }});
    camera.registerOperation(
        {vop::KAControlPhotoLiveView, false, true, [liveView](CameraState& state, const Request& request) {
             if (request.param(0) > 1) return Reply::error(rc::InvalidParameter);
             return liveViewSwitch(state, *liveView, request.param(0) == 0, PhotoLiveViewStream);
         }});
    camera.registerOperation(
        {vop::KAControlVideoRecording, false, true, [liveView](CameraState& state, const Request& request) {
             switch (request.param(0)) {
             case 0:
             case 1:
                 // A recording: the camera streams the recording stream while it runs, video live view after it.
                 liveView->recording = request.param(0) == 0;
                 // Counts each accepted request, including a start while a recording already runs.
                 ++liveView->recordingSwitches;
                 setStreams(state, prop::SupportedStreams,
                            liveView->recording ? VideoRecordingStream : VideoLiveViewStream);
                 return Reply::ok();
             case 2:
             case 3: return liveViewSwitch(state, *liveView, request.param(0) == 2, VideoLiveViewStream);
             default: return Reply::error(rc::InvalidParameter);
             }
         }});
    camera.registerOperation({op::GetStreamInfo, false, true, [liveView](CameraState&, const Request&) {
                                  return Reply::withData(
                                      DataIn::bytes(std::vector<uint8_t>(liveView->script.streamInfoLength, 0)));
                              }});
    camera.registerOperation({vop::KASetZoomMode, false, true, [liveView](CameraState&, const Request&) {
                                  ++liveView->zoomCycles;
                                  return Reply::ok();
                              }});
    camera.registerOperation(
        {vop::KASetDisplayWindowPosition, false, true, [liveView](CameraState&, const Request& request) {
             // The parameters arrive unsigned and are reinterpreted as signed: 0xFFFFFFFF is
             // recorded as -1.
             liveView->centrePositions.emplace_back(static_cast<int32_t>(request.param(0)),
                                                    static_cast<int32_t>(request.param(1)));
             return Reply::ok();
         }});
    camera.registerOperation({vop::KAGetStreamData, false, true, [liveView](CameraState&, const Request&) {
                                  const auto& script = liveView->script;
                                  // The count is raised before it serves as the seed, so the first
                                  // frame uses seed 1 and successive frames differ in their image
                                  // bytes.
                                  return Reply::withData(DataIn::bytes(encodeLiveViewFrame(
                                      script.metadata, script.jpegSize, ++liveView->framesSent, script.imageOffset)));
                              }});
    if (latency.count() > 0) {
        Fault slow;
        slow.delay = latency;
        // The largest count keeps the delay in force for practically every frame rather than for
        // the default single one.
        slow.times = std::numeric_limits<unsigned>::max();
        camera.injectFault(vop::KAGetStreamData, slow);
    }
    return liveView;
}

LiveView snapshotLiveView(Camera& camera, const std::shared_ptr<LiveView>& liveView) {
    LiveView copy;
    camera.update([&](CameraState&) { copy = *liveView; });
    return copy;
}

} // namespace simcam
