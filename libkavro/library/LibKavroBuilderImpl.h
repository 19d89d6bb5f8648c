#pragma once

#include "connection/Dependencies.h"
#include "library/LibKavro.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace libkavro {

// The builder `LibKavro::createBuilder` returns. `build` makes the file store and the library object; only one
// library object is built at a time in the process.
class LibKavroBuilderImpl : public LibKavroBuilder, public std::enable_shared_from_this<LibKavroBuilderImpl> {
public:
    LibKavroBuilderImpl(std::string databaseFolder, std::string storageFolder);

    std::shared_ptr<LibKavroBuilder> setLogClient(std::shared_ptr<LogClient> logClient) override;
    std::shared_ptr<LibKavroBuilder> setCropClient(std::shared_ptr<CropClient> cropClient) override;
    std::shared_ptr<LibKavroBuilder> disableMediaObjectInfoBackgroundLoading() override;
    std::shared_ptr<LibKavroBuilder> disableFirmwareCheck() override;
    std::shared_ptr<LibKavroBuilder>
    setFeatureFlags(const std::map<FeatureFlag, std::set<CameraModel>>& featureFlags) override;
    // A failure is told to the log client at ERROR (tag "build"), or without one written to standard output.
    std::shared_ptr<LibKavro> build() override;
    std::shared_ptr<LibKavroBuilder> setUsbTransport(std::shared_ptr<USBCameraDelegate> usbTransport) override;
    std::shared_ptr<LibKavroBuilder> setTransportFactory(std::shared_ptr<TransportFactory> transportFactory) override;
    std::shared_ptr<LibKavroBuilder> setConnectDeadline(std::chrono::milliseconds deadline) override;
    std::shared_ptr<LibKavroBuilder> setDownloadMinimumRate(uint64_t bytesPerSecond) override;
    std::shared_ptr<LibKavroBuilder> setReceiveTimeout(std::chrono::milliseconds silence) override;
    std::shared_ptr<LibKavroBuilder> setDataOutAnswerWait(std::chrono::milliseconds wait) override;
    std::shared_ptr<LibKavroBuilder> setDataPhaseSilence(std::chrono::milliseconds silence) override;

private:
    void _reportFailure(const std::string& message) const;

    std::shared_ptr<LogClient> _logClient;
    std::shared_ptr<CropClient> _cropClient;
    const std::string _databaseFolder;
    const std::string _storageFolder;
    bool _mediaObjectInfoBackgroundLoading = true;
    bool _firmwareCheck = true;
    std::map<FeatureFlag, std::set<CameraModel>> _featureFlags;
    std::shared_ptr<USBCameraDelegate> _usbTransport;
    std::shared_ptr<TransportFactory> _transportFactory;
    Timing _timing; // the system's bounds, but for those the application set
};

} // namespace libkavro
