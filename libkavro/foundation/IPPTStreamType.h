#pragma once

#include <cstdint>

namespace libkavro {

// The value of the camera's SupportedStreams (0x5020) and EnabledStreams (0x5021) properties. Any value other than
// the three named ones, 0 in particular, means that the camera offers no live-view stream.
enum class IPPTStreamType : uint32_t {
    NONE = 0,
    VIDEO_RECORDING_STREAM = 0x10001,
    PHOTO_LIVE_VIEW_STREAM = 0x20001,
    VIDEO_LIVE_VIEW_STREAM = 0x30001,
};

// One of the three streams the camera can deliver frames of.
constexpr bool isLiveViewStream(uint32_t value) {
    return value == static_cast<uint32_t>(IPPTStreamType::VIDEO_RECORDING_STREAM) ||
           value == static_cast<uint32_t>(IPPTStreamType::PHOTO_LIVE_VIEW_STREAM) ||
           value == static_cast<uint32_t>(IPPTStreamType::VIDEO_LIVE_VIEW_STREAM);
}

// The camera is in its video mode: recording, or showing the video live view.
constexpr bool isVideoStream(uint32_t value) {
    return value == static_cast<uint32_t>(IPPTStreamType::VIDEO_RECORDING_STREAM) ||
           value == static_cast<uint32_t>(IPPTStreamType::VIDEO_LIVE_VIEW_STREAM);
}

} // namespace libkavro
