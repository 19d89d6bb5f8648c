#pragma once

namespace libkavro {

// Follows the camera's video recording. For now the camera is never seen recording.
class RecordingManager {
public:
    // True while the camera is in video mode and its state holds a recording duration.
    bool isRecordingVideo() const { return false; }
};

} // namespace libkavro
