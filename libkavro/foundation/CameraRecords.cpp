/*
 * Builds a camera state and edits its message list, where a call that changes nothing returns
 * early and logs nothing.
 */
#include "foundation/CameraRecords.h"

#include <algorithm>
#include <utility>

#include "foundation/Logging.h"

namespace libkavro {

// Takes the messages as given, duplicates included; only addMessage checks for them.
CameraState::CameraState(CaptureMode mode, std::optional<Seconds> recordingDuration, std::optional<Seconds> timer,
                         std::vector<CameraMessage> shownMessages)
    : captureMode(mode),
      videoRecordingDuration(std::move(recordingDuration)),
      selfTimer(std::move(timer)),
      messages(std::move(shownMessages)) {}

void CameraState::addMessage(CameraMessage message) {
    if (std::find(messages.begin(), messages.end(), message) != messages.end()) {
        return;
    }
    messages.push_back(message);
    LogStream::debug(DefaultLogTag) << "added CameraMessage " << message;
}

void CameraState::removeMessage(CameraMessage message) {
    auto found = std::find(messages.begin(), messages.end(), message);
    if (found == messages.end()) {
        return;
    }
    // Later messages move up, so the rest keep the order in which they were added.
    messages.erase(found);
    LogStream::debug(DefaultLogTag) << "removed CameraMessage " << message;
}

} // namespace libkavro
