#include "ImageTransfer.h"

#include "DoDozORTable.h"
#include "LibkavroGlue.h"
#include "SendMessageToClient.h"
#include "TransferNames.h"
#include "files/PathComponent.h"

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
                             std::filesystem::path cacheDirectory)
    : _cameraAccess(std::move(cameraAccess)),
      _delegate(std::move(delegate)),
      _cacheDirectory(std::move(cacheDirectory)) {}

std::optional<ImageTransfer::Claim> ImageTransfer::_claim(const std::string& extension) {
    if (!_cache) {
        try {
            _cache = std::make_unique<CacheRoot>(_cacheDirectory);
        } catch (const std::runtime_error& error) {
            logger->error("TetherService: {}", error.what());
            return std::nullopt;
        }
    }
    // A camera's extension that is no plain name part is dropped rather than let it shape the path.
    const std::string suffix = "." + (libkavro::isPlainPathComponent(extension) ? extension : std::string());
    for (;; ++_fileCounter) {
        Claim claim;
        claim.temporaryName = std::to_string(_fileCounter) + suffix;
        claim.incompleteName = incompleteName(claim.temporaryName);
        if (_cache->exists(claim.temporaryName)) continue;
        std::error_code error;
        const auto identity = _cache->createExclusive(claim.incompleteName, error);
        if (identity) {
            claim.identity = *identity;
            return claim;
        }
        if (error != std::errc::file_exists) {
            logger->error("TetherService: cannot create {}: {}", claim.incompleteName, error.message());
            return std::nullopt;
        }
    }
}

std::string ImageTransfer::_finalName(const std::string& cameraName, const Claim& claim) const {
    if (!isPlaceholderName(cameraName)) return isUsableCacheFileName(cameraName) ? cameraName : claim.temporaryName;
    const auto found = getFilename(_cacheDirectory / claim.incompleteName);
    if (found && !isPlaceholderName(*found) && isUsableCacheFileName(*found)) return *found;
    return claim.temporaryName;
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
    const auto claim = _claim(getFileExtension(info->filename));
    if (!_pairToggle) ++_fileCounter;
    if (!claim) {
        logger->error("TetherService: failed to download image");
        _cameraAccess->endRequestObjectTransfer();
        return;
    }
    const auto temporaryPath = _cacheDirectory / claim->temporaryName;
    const auto incompletePath = _cacheDirectory / claim->incompleteName;
    // Whatever ends this run before the rename, the claimed file goes, unless its name leads elsewhere by then.
    struct Unclaim {
        const CacheRoot& cache;
        const Claim& claim;
        bool kept = false;
        ~Unclaim() {
            if (!kept) cache.removeIfSame(claim.incompleteName, claim.identity);
        }
    } unclaim{*_cache, *claim};

    auto fetched = _cameraAccess->fetchFullImage(incompletePath, info->dataset.objectCompressedSize, true);
    if (!fetched) logger->error("TetherService: failed to download image");
    // The camera is done with the object once it is fetched: what follows asks it nothing.
    _cameraAccess->endRequestObjectTransfer();
    request.unlock();
    if (!fetched) return;
    if (_hooks.writing) _hooks.writing(incompletePath);
    if (!_cameraAccess->finishDownload(*fetched)) {
        logger->error("TetherService: failed to download image");
        return;
    }

    const std::string finalName = _finalName(info->filename, *claim);
    const auto finalPath = _cacheDirectory / finalName;
    if (finalPath != temporaryPath) {
        logger->info("TetherService: renaming {} -> {}", temporaryPath.string(), finalPath.string());
    }
    // The whole file takes its image name in one step.
    if (_cache->rename(claim->incompleteName, finalName)) {
        // The file is whole: it stays, under its temporary name, and the host is not told.
        if (finalName != claim->temporaryName && !_cache->rename(claim->incompleteName, claim->temporaryName)) {
            unclaim.kept = true;
        }
        logger->error("TetherService: failed to rename, aborting");
        return;
    }
    unclaim.kept = true;
    sendTransferMessages(captureId, hasSidecar, finalName, finalPath);
}
