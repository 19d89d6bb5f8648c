#include "ImageTransfer.h"

#include "DoDozORTable.h"
#include "LibkavroGlue.h"
#include "SendMessageToClient.h"
#include "TransferNames.h"

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace {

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
                             std::shared_ptr<const CacheRoot> cache)
    : _cameraAccess(std::move(cameraAccess)),
      _delegate(std::move(delegate)),
      _cache(std::move(cache)),
      _cacheDirectory(_cache ? _cache->path() : std::filesystem::path()) {}

ImageTransfer::ImageTransfer(std::shared_ptr<CameraAccess> cameraAccess,
                             std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                             const std::filesystem::path& cacheDirectory)
    : ImageTransfer(std::move(cameraAccess), std::move(delegate), openCacheRoot(cacheDirectory)) {}

std::shared_ptr<const CacheRoot> ImageTransfer::openCacheRoot(const std::filesystem::path& cacheDirectory) {
    try {
        return std::make_shared<const CacheRoot>(cacheDirectory);
    } catch (const std::runtime_error& error) {
        logger->error("TetherService: {}", error.what());
        return nullptr;
    }
}

std::optional<CacheRoot::Download> ImageTransfer::_claim(const std::string& extension) {
    if (!_cache) {
        logger->error("TetherService: no cache folder to download into");
        return std::nullopt;
    }
    std::error_code error;
    return _cache->claimDownload(_fileCounter, extension, error);
}

std::string ImageTransfer::_finalName(const std::string& cameraName, const CacheRoot::Download& download) const {
    if (!isPlaceholderName(cameraName)) return usableCacheFileName(cameraName).value_or(download.temporaryName());
    const auto found = getFilename(download.file()->descriptor(), download.incompleteName());
    if (found && !isPlaceholderName(*found) && isUsableCacheFileName(*found)) return *found;
    return download.temporaryName();
}

void ImageTransfer::run(libkavro::SettingValue fileFormat) {
    if (!_cameraAccess->currentConnection()) return;
    std::lock_guard sequence(_sequenceMutex);
    _transfer(fileFormat);
}

void ImageTransfer::catchUp(const std::function<libkavro::SettingValue()>& fileFormat) {
    while (_cameraAccess->currentConnection()) {
        std::lock_guard sequence(_sequenceMutex);
        if (_transfer(fileFormat()) != Outcome::DONE) return;
    }
}

ImageTransfer::Outcome ImageTransfer::_transfer(libkavro::SettingValue fileFormat) {
    std::unique_lock request(_delegate->requestMutex);

    bool noneWaits = false;
    const auto info = _cameraAccess->getObjectInfo(&noneWaits);
    // Told the end of a transfer it never began, the camera would retire an object announced meanwhile.
    if (noneWaits) return Outcome::NONE_WAITS;
    if (!info) {
        logger->error("TetherService: failed to getObjectInfo");
        _cameraAccess->endRequestObjectTransfer();
        return Outcome::FAILED;
    }
    const uint32_t captureId = ++_captureId;
    const bool hasSidecar = fileFormat == libkavro::SettingValue::FILE_FORMAT_DNG_JPG;
    _pairToggle = !_pairToggle && hasSidecar;
    auto download = _claim(getFileExtension(info->filename));
    if (!_pairToggle) ++_fileCounter;
    if (!download) {
        logger->error("TetherService: failed to download image");
        _cameraAccess->endRequestObjectTransfer();
        return Outcome::DONE;
    }
    // Whatever ends this run before the file is complete, the claimed file goes with `download`, unless its name
    // leads elsewhere by then.
    const auto temporaryPath = _cacheDirectory / download->temporaryName();
    const auto incompletePath = _cacheDirectory / download->incompleteName();

    auto fetched = _cameraAccess->fetchFullImage(download->file(), info->dataset.objectCompressedSize);
    if (!fetched) logger->error("TetherService: failed to download image");
    // The camera is done with the object once it is fetched: what follows asks it nothing.
    _cameraAccess->endRequestObjectTransfer();
    request.unlock();
    if (!fetched) return Outcome::DONE;
    if (_hooks.writing) _hooks.writing(incompletePath);
    if (!_cameraAccess->finishDownload(*fetched)) {
        logger->error("TetherService: failed to download image");
        return Outcome::DONE;
    }

    const std::string finalName = _finalName(info->filename, *download);
    const auto finalPath = _cacheDirectory / finalName;
    if (finalPath != temporaryPath) {
        logger->info("TetherService: renaming {} -> {}", temporaryPath.string(), finalPath.string());
    }
    // The whole file takes its image name in one step; when it cannot, it stays under its temporary name and the
    // host is not told.
    if (_cache->complete(*download, finalName)) {
        logger->error("TetherService: failed to rename, aborting");
        return Outcome::DONE;
    }
    // The image is where the folder held is: a path that leads elsewhere by now is not told.
    if (!_cache->isAtItsPath()) {
        logger->error("TetherService: the cache folder {} was moved or exchanged; {} is not reported",
                      _cacheDirectory.string(), finalName);
        return Outcome::DONE;
    }
    sendTransferMessages(captureId, hasSidecar, finalName, finalPath);
    return Outcome::DONE;
}
