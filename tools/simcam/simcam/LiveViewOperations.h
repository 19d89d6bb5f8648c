#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "simcam/Camera.h"

// Live view as a tethering host negotiates it: the photo and video live-view switches change the supported and
// enabled stream properties after a scripted number of reads, GetStreamInfo answers the stream's dataset, and
// KAGetStreamData answers one frame of the camera's own encoding (header, tagged metadata, JPEG).
namespace simcam {

namespace op {
constexpr uint16_t GetStreamInfo = 0x1024;
} // namespace op

namespace vop {
constexpr uint16_t KAControlVideoRecording = 0x901B;
constexpr uint16_t KAControlPhotoLiveView = 0x901C;
constexpr uint16_t KASetZoomMode = 0x9021;
constexpr uint16_t KASetDisplayWindowPosition = 0x9024;
constexpr uint16_t KAGetStreamData = 0x9025;
} // namespace vop

namespace prop {
constexpr uint16_t SupportedStreams = 0x5020;
constexpr uint16_t EnabledStreams = 0x5021;
constexpr uint16_t VideoFrameRate = 0x5025; // thousandths of a frame per second
} // namespace prop

// What the camera's live view does; tests change it through `LiveView::script`.
struct LiveViewScript {
    // The switch on (0x901C 0, 0x901B 2) makes the supported streams the photo (0x20001) or video (0x30001) stream
    // on this read of 0x5020 after it, counting from 1 (earlier reads answer 0), with a DevicePropChanged; empty:
    // never, the test changes the property itself. The switch off (0x901C 1, 0x901B 3) makes it 0.
    std::optional<unsigned> streamAfterReads = 1;
    // GetStreamInfo's data length; 36 is the camera's dataset.
    uint32_t streamInfoLength = 36;
    // The tagged metadata after the 20-byte header, and the JPEG's size.
    std::vector<uint8_t> metadata;
    uint32_t jpegSize = 1024;
    // Replaces the image offset the encoder writes.
    std::optional<uint32_t> imageOffset;
};

// One frame as the camera encodes it: the header (image offset at byte 16), `metadata`, then a JPEG of `jpegSize`
// bytes (start and end markers around bytes made from `seed`). The offset is `imageOffset` when given.
std::vector<uint8_t> encodeLiveViewFrame(const std::vector<uint8_t>& metadata, uint32_t jpegSize, uint64_t seed,
                                         std::optional<uint32_t> imageOffset = std::nullopt);

// The camera's live-view state. Handlers read and change it under the camera's lock; tests under `update`.
struct LiveView {
    LiveViewScript script;
    // Reads of 0x5020 since the last switch on; which stream the switch asked for.
    unsigned readsSinceSwitch = 0;
    std::optional<uint32_t> switchedTo;
    // Frames answered, and the zoom requests (0x9021) and centre positions (0x9024) taken.
    uint64_t framesSent = 0;
    unsigned zoomCycles = 0;
    std::vector<std::pair<int32_t, int32_t>> centrePositions;
    // A recording (0x901B 0 starts, 1 stops) runs: the supported streams are the recording stream (0x10001) while it
    // runs and the video live-view stream after it, each change with a DevicePropChanged. Starts and stops taken.
    bool recording = false;
    unsigned recordingSwitches = 0;
};

// Registers the live-view operations and the properties 0x5020, 0x5021 (0) and 0x5025 (`frameRate`, thousandths);
// wraps GetDevicePropValue so that the scripted stream change happens on its read. `latency` delays every frame's
// answer (outside the camera's lock). The returned state is the handlers'; read and change it through
// `Camera::update` and `snapshotLiveView`.
std::shared_ptr<LiveView> registerLiveViewOperations(Camera& camera, uint32_t frameRate = 30000,
                                                     LiveViewScript script = {},
                                                     std::chrono::milliseconds latency = std::chrono::milliseconds(0));

// A copy of the live-view state, taken under the camera's lock.
LiveView snapshotLiveView(Camera& camera, const std::shared_ptr<LiveView>& liveView);

} // namespace simcam
