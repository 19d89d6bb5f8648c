#pragma once

#include "connection/ConnectionService.h"
#include "connection/PtpUtils.h"
#include "foundation/CameraRecords.h"
#include "foundation/CropClient.h"
#include "foundation/Enums.h"
#include "foundation/Logging.h"
#include "foundation/Result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace libkavro {

class ToolServiceImpl;
class TransportFactory;
class USBCameraDelegate;

// A network service of the application's own; the library takes it and never uses it.
class NetworkClient {
public:
    virtual ~NetworkClient() = default;
};

// Receives the cameras a network discovery finds; no discovery exists in this library.
class DiscoveryCallback {
public:
    virtual ~DiscoveryCallback() = default;
};

class LibKavroBuilder;

// The camera library's single entry point. An application keeps one for the whole process.
class LibKavro {
public:
    virtual ~LibKavro() = default;

    virtual std::shared_ptr<ConnectionService> getConnectionService() = 0;
    virtual DebugStatus getDebugStatus() = 0;
    virtual Result startEppnDiscovery(std::shared_ptr<DiscoveryCallback> callback) = 0;
    virtual void stopEppnDiscovery() = 0;
    virtual std::shared_ptr<ToolServiceImpl> getToolService() = 0;
    // A new translator between settings and raw PTP properties on every call; it outlives every connection.
    virtual std::shared_ptr<PtpUtils> getPtpUtils() = 0;
    virtual std::string getVersion() = 0;

    // A builder that makes a library object over a file store rooted at `storageFolder`. Give it a road to the
    // cameras before `build`: a USB transport, a transport factory for the network road (TcpTransportFactory), or
    // both.
    static std::shared_ptr<LibKavroBuilder> createBuilder(const std::string& databaseFolder,
                                                          const std::string& storageFolder);
};

// Builds a library object step by step. Every setter returns the builder, so calls chain; a builder not held by
// a shared pointer fails them with std::bad_weak_ptr.
//
// A library reaches cameras on the roads it was given: a USB connect (`CameraInfo::usb`) goes through the USB
// transport, a network connect through channels of the transport factory. `build` refuses a library given neither,
// naming what is missing; a connect on a road that was not given answers CONNECTION_FAILED at once, naming the
// missing transport.
class LibKavroBuilder {
public:
    virtual ~LibKavroBuilder() = default;

    virtual std::shared_ptr<LibKavroBuilder> setLogClient(std::shared_ptr<LogClient> logClient) = 0;
    virtual std::shared_ptr<LibKavroBuilder> setCropClient(std::shared_ptr<CropClient> cropClient) = 0;
    virtual std::shared_ptr<LibKavroBuilder> disableMediaObjectInfoBackgroundLoading() = 0;
    virtual std::shared_ptr<LibKavroBuilder> disableFirmwareCheck() = 0;
    virtual std::shared_ptr<LibKavroBuilder>
    setFeatureFlags(const std::map<FeatureFlag, std::set<CameraModel>>& featureFlags) = 0;
    // The new library object, or an empty pointer when it could not be made (reported to the log client at ERROR
    // with the tag "build", or without one on standard output).
    virtual std::shared_ptr<LibKavro> build() = 0;
    // The application's USB transport: every transaction of a USB connect goes through it.
    virtual std::shared_ptr<LibKavroBuilder> setUsbTransport(std::shared_ptr<USBCameraDelegate> usbTransport) = 0;
    // Makes the command and event channels of a network (PTP/IP) connect.
    virtual std::shared_ptr<LibKavroBuilder>
    setTransportFactory(std::shared_ptr<TransportFactory> transportFactory) = 0;

    // The bounds on the camera that an honest but slow camera or network may need longer. `build` refuses a value
    // outside the range each names, naming the setter.
    // A connect's steps besides the catalogue listing end within this, whatever the camera sends (30 s by default;
    // above 0, at most a day). The listing is bounded by its pages, not by this.
    virtual std::shared_ptr<LibKavroBuilder> setConnectDeadline(std::chrono::milliseconds deadline) = 0;
    // A download keeps at least this many bytes a second on average once its first ten seconds have passed, or
    // ends as failed (64 KiB/s by default; above 0).
    virtual std::shared_ptr<LibKavroBuilder> setDownloadMinimumRate(uint64_t bytesPerSecond) = 0;
    // A transaction on the network road ends as a time-out once the camera has sent nothing for this long, and so
    // does a network connection whose camera answers no keep-alive (5 s by default; above 0, at most an hour). Within a
    // data phase the phase's own bound judges instead (a download its minimum rate), never shorter than this: a camera
    // that pauses and goes on is waited for.
    virtual std::shared_ptr<LibKavroBuilder> setReceiveTimeout(std::chrono::milliseconds silence) = 0;
    // Once a data-out phase (a firmware image, a look) has left and the camera's side has acknowledged it, the camera
    // may still have much of it to read: the wait for its answer allows, beside the silence, for those bytes at the
    // rate the camera showed, at most this long, and this long when it showed none (20 s by default; at most an
    // hour).
    virtual std::shared_ptr<LibKavroBuilder> setDataOutAnswerWait(std::chrono::milliseconds wait) = 0;
    // Within a data phase (a download) the camera may send nothing for at most this long, never less than the
    // receive time-out, whatever the phase's own bound still allows: a camera that sent gigabytes fast and then
    // stops is not waited for hours (60 s by default; above 0, at most an hour).
    virtual std::shared_ptr<LibKavroBuilder> setDataPhaseSilence(std::chrono::milliseconds silence) = 0;
};

} // namespace libkavro
