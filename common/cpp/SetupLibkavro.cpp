/*
 * Assembles the camera library from the transport delegate, a log client and a file store on the
 * cache folder, and publishes it in a process-wide pointer. The path overload only opens the
 * folder and passes it on. The new library is complete before the earlier one is released, so an
 * exception while building leaves the earlier one in place.
 */
#include "SetupLibkavro.h"

#include "LibkavroGlue.h"
#include "files/FileServiceImpl.h"

#include <stdexcept>
#include <system_error>

std::shared_ptr<libkavro::LibKavroImpl> libkavroInstance;

std::shared_ptr<libkavro::ConnectionServiceWrapper> setupLibkavro(std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                                                                  const std::filesystem::path& cacheDirectory) {
    std::error_code error;
    const libkavro::HeldFolder folder = libkavro::HeldFolder::openRoot(cacheDirectory, error);
    if (!folder.valid()) {
        throw std::runtime_error("invalid root directory provided to FileService: " + cacheDirectory.string());
    }
    return setupLibkavro(std::move(delegate), folder);
}

std::shared_ptr<libkavro::ConnectionServiceWrapper> setupLibkavro(std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                                                                  const libkavro::HeldFolder& cacheFolder) {
    const std::filesystem::path& cacheDirectory = cacheFolder.path();
    // Kept in a local because it is needed twice: by the new library, and once more after the
    // earlier one is gone.
    const auto logClient = std::make_shared<Logger>();
    const auto fileService =
        std::make_shared<libkavro::FileServiceImpl>(cacheFolder, libkavro::FileServiceImpl::defaultMaxCacheSize);
    auto library = std::make_shared<libkavro::LibKavroImpl>(
        cacheDirectory.string(), cacheDirectory.string(), logClient, nullptr, fileService, nullptr,
        std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>>{}, false, false, nullptr, std::move(delegate));
    // The earlier library uninstalls the process-wide log client as it goes, so the new one's is installed again.
    std::exchange(libkavroInstance, library).reset();
    libkavro::setLogClient(logClient);
    // Null, not an exception, when the service is of another type; TetherService treats a null
    // service as no connection.
    return std::dynamic_pointer_cast<libkavro::ConnectionServiceWrapper>(library->getConnectionService());
}
