#pragma once

#include "queue/engine/DeliveryLine.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "simcam/Camera.h"
#include "simcam/usb/SimUSBCameraDelegate.h"
#include "support/ConnectRig.h"
#include "support/EventRecorder.h"
#include "support/LineDrain.h"
#include "support/ResultWaiter.h"
#include "support/ScriptedTransport.h"
#include "support/SimCameraRig.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace libkavro {
// For test failure messages.
void PrintTo(const SettingResult& result, std::ostream* out);
} // namespace libkavro

namespace kavro_test {

// One PTP command as simcam received it: operation code and parameters.
struct SeenOperation {
    uint16_t code = 0;
    std::vector<uint32_t> params;
    bool operator==(const SeenOperation&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SeenOperation& operation);

// A simulated camera of a given model, connected over the in-process USB transport, with the connection's setting
// service and an event service whose listener records the library events. Tests script the camera's properties
// before `connect`.
class SettingRig {
public:
    // The settings database is shared by the rigs of one test program (building it takes a while).
    explicit SettingRig(std::string modelName = "KAVRO TRODA (Nr 441)",
                        std::shared_ptr<SettingsDatabase> database = sharedDatabase());
    ~SettingRig();

    // The properties most tests need: exposure program (raw `program`), sensitivity 200, exposure compensation 0,
    // drive mode and file format, exposure time 1 s with its bounds (upper 1024, lower -768), aperture f/4 of
    // f/1.4 to f/22, saturation, SupportedStreams 0x30001 and colour mode 1 under both of its properties.
    void addStandardProperties(uint16_t program = 1);
    // Replaces the current value (and keeps the form) of a scripted property.
    void setCurrent(uint16_t code, int64_t value);

    // Sessions, device info, task queue, device-info service, setting service and event service; with
    // `mandatoryReads`, the connect's three mandatory reads. Clears simcam's log afterwards.
    void connect(bool mandatoryReads = false);

    // Blocking helpers over the public operations.
    libkavro::Result read(libkavro::SettingType type);
    libkavro::Result write(libkavro::SettingValue value);
    // The commands simcam received since the last call (or `connect`), session commands excluded.
    std::vector<SeenOperation> takeOperations();
    // The data bytes of the data-out phases simcam received since the last `takeOperations`.
    std::vector<std::vector<uint8_t>> dataOut() const;

    static std::shared_ptr<SettingsDatabase> sharedDatabase();

    std::shared_ptr<SettingsDatabase> database;
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::shared_ptr<simcam::SimUSBCameraDelegate> delegate;
    std::shared_ptr<libkavro::DeliveryLine> listenerLine = libkavro::DeliveryLine::make();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<NetworkConnection> connection;
    std::shared_ptr<libkavro::IPPTSettingServiceImpl> service;
};

// The properties of `SettingRig::addStandardProperties`, on any simulated camera.
void addStandardSettingProperties(simcam::Camera& camera, const std::shared_ptr<libkavro::DbService>& dbService,
                                  uint16_t program = 1);
// A string property (the copyright texts) holding `text`.
simcam::PropertyDesc textProperty(uint16_t code, const std::string& text);
// The vendor-PTP setting service that the library's own connect made for `rig`'s camera.
std::shared_ptr<libkavro::IPPTSettingServiceImpl> connectedSettingService(ConnectRig& rig);
// How many hold `service` once `connection` has settled: no completion runs and the task queue has run everything
// queued before, also what completions queued while it was waited for (a live read's completion holds the service).
// -1 when the queue did not get there within the wait limit.
long ownersOnceSettled(libkavro::ConnectionServiceImpl& connection,
                       const std::shared_ptr<libkavro::IPPTSettingServiceImpl>& service);
// The commands simcam received since its log was last cleared, session commands excluded; clears the log.
std::vector<SeenOperation> takeOperations(simcam::Camera& camera);

// The raw aperture values the standard aperture property offers, in order, and their setting values.
extern const std::vector<libkavro::SettingValue> standardApertures;

// A simcam property of `code` offering `values` (an enumeration), with `current` as current and default value.
simcam::PropertyDesc enumProperty(uint16_t code, uint16_t dataType, int64_t current, std::vector<int64_t> values);

} // namespace kavro_test
