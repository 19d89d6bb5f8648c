#include "ImageTransfer.h"

#include "DoDozORTable.h"
#include "LibkavroGlue.h"
#include "SendMessageToClient.h"
#include "TransferNames.h"
#include "files/PathComponent.h"

#include <mutex>
#include <system_error>

namespace {

bool entryExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

void sendTransferMessages(uint32_t captureId, bool hasSidecar, const std::string& fileName,
                          const std::filesystem::path& filePath) {
    DoDozORTable added;
    added.Set("capture_id", std::make_unique<DoDozORNumber>(captureId));
    added.Set("has_sidecar", std::make_unique<DoDozORNumber>(hasSidecar ? 1 : 0));
    added.Set("file_name", std::make_unique<DoDozORString>(fileName));
    added.Set("image_orientation", std::make_unique<DoDozORString>("BC"));
    SendMessageToClient(0, "objectWasAdded", &added);

    DoDozORTable complete;
    complete.Set("capture_id", std::make_unique<DoDozORNumber>(captureId));
    complete.Set("file_path", std::make_unique<DoDozORString>(filePath.string()));
    SendMessageToClient(0, "fileDownloadComplete", &complete);
}

} // namespace

ImageTransfer::ImageTransfer(std::shared_ptr<CameraAccess> cameraAccess,
                             std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                             std::filesystem::path cacheDirectory)
    : _cameraAccess(std::move(cameraAccess)),
      _delegate(std::move(delegate)),
      _cacheDirectory(std::move(cacheDirectory)) {}

std::filesystem::path ImageTransfer::_temporaryPath(const std::string& extension) {
    // A camera's extension that is no plain name part is dropped rather than let it shape the path.
    const std::string suffix = "." + (libkavro::isPlainPathComponent(extension) ? extension : std::string());
    while (entryExists(_cacheDirectory / (std::to_string(_fileCounter) + suffix))) ++_fileCounter;
    return _cacheDirectory / (std::to_string(_fileCounter) + suffix);
}

std::string ImageTransfer::_finalName(const std::string& cameraName, const std::filesystem::path& temporaryPath) const {
    const std::string temporaryName = temporaryPath.filename().string();
    if (!isPlaceholderName(cameraName)) return isUsableCacheFileName(cameraName) ? cameraName : temporaryName;
    const auto found = getFilename(temporaryPath);
    if (found && !isPlaceholderName(*found) && isUsableCacheFileName(*found)) return *found;
    return temporaryName;
}

void ImageTransfer::run(libkavro::SettingValue fileFormat) {
    if (!_cameraAccess->currentConnection()) return;
    std::lock_guard sequence(_sequenceMutex);
    std::unique_lock request(_delegate->requestMutex);

    const auto info = _cameraAccess->getObjectInfo();
    if (!info) {
        logger->error("TetherService: failed to getObjectInfo");
        _cameraAccess->endRequestObjectTransfer();
        return;
    }
    const uint32_t captureId = ++_captureId;
    const bool hasSidecar = fileFormat == libkavro::SettingValue::FILE_FORMAT_DNG_JPG;
    _pairToggle = !_pairToggle && hasSidecar;
    const auto temporaryPath = _temporaryPath(getFileExtension(info->filename));
    if (!_pairToggle) ++_fileCounter;

    auto fetched = _cameraAccess->fetchFullImage(temporaryPath, info->dataset.objectCompressedSize);
    if (!fetched) logger->error("TetherService: failed to download image");
    // The camera is done with the object once it is fetched: what follows asks it nothing.
    _cameraAccess->endRequestObjectTransfer();
    request.unlock();
    if (!fetched) return;
    if (_hooks.writing) _hooks.writing(temporaryPath);
    if (!_cameraAccess->finishDownload(*fetched)) {
        logger->error("TetherService: failed to download image");
        return;
    }

    const std::string finalName = _finalName(info->filename, temporaryPath);
    const auto finalPath = _cacheDirectory / finalName;
    if (finalPath != temporaryPath) {
        logger->info("TetherService: renaming {} -> {}", temporaryPath.string(), finalPath.string());
        std::error_code error;
        std::filesystem::rename(temporaryPath, finalPath, error);
        if (error) {
            logger->error("TetherService: failed to rename, aborting");
            return;
        }
    }
    sendTransferMessages(captureId, hasSidecar, finalName, finalPath);
}
