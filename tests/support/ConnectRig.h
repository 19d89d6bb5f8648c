#pragma once

#include "connection/ConnectionServiceWrapper.h"
#include "connection/Dependencies.h"
#include "foundation/Callbacks.h"
#include "simcam/Camera.h"
#include "simcam/usb/SimUSBCameraDelegate.h"
#include "support/SimCameraRig.h"
#include "support/TempDir.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavro_test {

// A progress callback that keeps every update, for a test to read after (or during) a connect.
class ProgressRecorder : public libkavro::ProgressCallback {
public:
    void onUpdate(const libkavro::ProgressUpdate& update) override {
        std::lock_guard lock(_mutex);
        _updates.push_back(update);
    }
    std::vector<libkavro::ProgressUpdate> updates() const {
        std::lock_guard lock(_mutex);
        return _updates;
    }
    // The updates that end the operation (status other than IN_PROGRESS).
    std::vector<libkavro::ProgressUpdate> finalUpdates() const;

private:
    mutable std::mutex _mutex; // guards `_updates`; a leaf lock
    std::vector<libkavro::ProgressUpdate> _updates;
};

// The commands a simulated camera received since its log was last cleared, in order: operation code and first
// parameter. Clears the log.
std::vector<std::pair<uint16_t, std::optional<uint32_t>>> takeCommands(simcam::Camera& camera);

// A known camera model with no firmware limits, used where the model does not matter.
inline const std::string PlainModel = "KAVRO RUVEL6-J";

// The library-wide objects as the library object makes them (settings database, tool service, file store,
// listener's line), a simulated camera of a known model attached to the in-process USB transport, and
// the connection entry over them. The camera answers 0xD018 (external shooting) as a writable uint32 property.
struct ConnectRig {
    // With `sharedDatabase`, the rig uses that settings database instead of building its own: a test of many
    // rounds builds it once.
    explicit ConnectRig(libkavro::Configuration configuration = {},
                        simcam::SimUSBCameraDelegate::Options transport = {},
                        std::shared_ptr<SettingsDatabase> sharedDatabase = nullptr);
    ~ConnectRig();

    // Connects the camera as the tether program does (USB, initialisation skipped); returns the one final
    // update, or an empty value when there was not exactly one.
    std::optional<libkavro::ProgressUpdate> connect(bool usb = true, bool skipInitialisation = true,
                                                    std::shared_ptr<libkavro::EventListener> listener = nullptr);
    // The operation codes of the commands the camera received since the last call, in order, each with its
    // first parameter when it has one.
    std::vector<std::pair<uint16_t, std::optional<uint32_t>>> takeCommands();
    void setModel(const std::string& model, const std::string& firmware = "1.00",
                  const std::string& serial = "000000000001");

    std::shared_ptr<SettingsDatabase> database;
    TempDir storage;
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::shared_ptr<simcam::SimUSBCameraDelegate> delegate;
    // Given to every connect: receives the live-view frames.
    std::shared_ptr<libkavro::StreamListener> streamListener;
    libkavro::Dependencies dependencies;
    // Empty once a test has let go of it.
    std::shared_ptr<libkavro::ConnectionServiceWrapper> wrapper;
};

} // namespace kavro_test
