#pragma once

#include "connection/ConnectionServiceWrapper.h"
#include "connection/Dependencies.h"
#include "library/LibKavro.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace libkavro {

// The library object: builds the settings database, gathers the library-wide objects into `Dependencies` (with the
// factory of the services above the connection), owns the connection entry and the listener's line, and installs
// the process-wide log client.
//
// Lifecycle: the constructor throws dbapi::db_exception "Could not init Database" when the database cannot be
// built, having made nothing else. The destructor removes the process-wide log client, releases the connection
// entry, then closes the listener's line: the events still waiting there are dropped, and none fired later (by a
// connection or service that still holds a copy of the dependencies) reaches a listener. A listener callback
// running then is not waited for: it holds its listener, its event and the line through shared ownership, and
// may itself be the thread that destroys the library object.
//
// Threads: the constructor and destructor take no lock; every other operation may run on any thread.
class LibKavroImpl : public LibKavro {
public:
    LibKavroImpl(const std::string& databaseFolder, const std::string& storageFolder,
                 std::shared_ptr<LogClient> logClient, std::shared_ptr<NetworkClient> networkClient,
                 std::shared_ptr<FileServiceImpl> fileService, std::shared_ptr<CropClient> cropClient,
                 const std::map<FeatureFlag, std::set<CameraModel>>& featureFlags,
                 bool mediaObjectInfoBackgroundLoading, bool firmwareCheck,
                 std::shared_ptr<TransportFactory> transportFactory = nullptr,
                 std::shared_ptr<USBCameraDelegate> usbDelegate = nullptr, const Timing& timing = {});
    ~LibKavroImpl() override;

    LibKavroImpl(const LibKavroImpl&) = delete;
    LibKavroImpl& operator=(const LibKavroImpl&) = delete;

    std::shared_ptr<ConnectionService> getConnectionService() override;
    DebugStatus getDebugStatus() override;
    // Finds nothing: SUCCESS with an empty payload.
    Result startEppnDiscovery(std::shared_ptr<DiscoveryCallback> callback) override;
    void stopEppnDiscovery() override;
    std::shared_ptr<ToolServiceImpl> getToolService() override;
    std::shared_ptr<PtpUtils> getPtpUtils() override;
    // "17.0.0".
    std::string getVersion() override;

    // The folder PTP responses of the network road are recorded under, process-wide; empty ends the recording.
    static void activateRecording(std::optional<std::string> basePath);
    static std::optional<std::string> getRecordingBasePath();

private:
    Dependencies _dependencies;
    std::shared_ptr<ConnectionServiceWrapper> _connectionServiceWrapper;
    // The console logger installed when no log client was given; the process keeps only a weak reference.
    std::shared_ptr<LogClient> _defaultLogger;
};

} // namespace libkavro
