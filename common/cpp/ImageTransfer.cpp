#include "ImageTransfer.h"

#include "DoDozORTable.h"
#include "LibkavroGlue.h"
#include "SendMessageToClient.h"
#include "TransferNames.h"
#include "foundation/ScopeGuard.h"

#include <algorithm>
#include <chrono>
#include <limits>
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
    if (!_beginRun()) return;
    const zun::ScopeGuard ended([this] { _endRun(); });
    _transfer(fileFormat);
}

void ImageTransfer::catchUp(const std::function<libkavro::SettingValue()>& fileFormat) {
    int failedInARow = 0;
    while (_cameraAccess->currentConnection()) {
        std::lock_guard sequence(_sequenceMutex);
        if (!_beginRun()) return;
        const zun::ScopeGuard ended([this] { _endRun(); });
        const Outcome outcome = _transfer(fileFormat());
        if (outcome == Outcome::DONE) {
            failedInARow = 0;
        } else if (outcome == Outcome::NONE_WAITS || ++failedInARow == FailedTransfersInARow) {
            return;
        }
    }
}

bool ImageTransfer::finish(std::chrono::milliseconds within) {
    std::unique_lock lock(_runMutex);
    _finishing = true;
    return _runEnded.wait_for(lock, within, [&] { return !_running; });
}

bool ImageTransfer::_beginRun() {
    std::lock_guard lock(_runMutex);
    if (_finishing) return false;
    _running = true;
    return true;
}

void ImageTransfer::_endRun() {
    {
        std::lock_guard lock(_runMutex);
        _running = false;
    }
    _runEnded.notify_all();
}

ImageTransfer::Outcome ImageTransfer::_transfer(libkavro::SettingValue fileFormat) {
    std::unique_lock request(_delegate->requestMutex);

    bool noneWaits = false;
    bool refused = false;
    const auto info = _cameraAccess->getObjectInfo(&noneWaits, &refused);
    // Told the end of a transfer it never began, the camera would retire an object announced meanwhile.
    if (noneWaits) {
        _delivered.reset();
        return Outcome::NONE_WAITS;
    }
    if (!info) {
        logger->error("TetherService: failed to getObjectInfo");
        // An info the transport gave up on leaves the object announced for the next pass; one the camera itself
        // refused is its own verdict on the object.
        if (refused) _cameraAccess->endRequestObjectTransfer();
        return Outcome::FAILED;
    }
    if (_delivered && *_delivered == *info) {
        // Already on disk and reported; only its end had not reached the camera.
        logger->info("TetherService: {} was delivered before; ending its transfer", info->filename);
        if (!_cameraAccess->endRequestObjectTransfer()) return Outcome::FAILED;
        _delivered.reset();
        return Outcome::DONE;
    }
    _delivered.reset();
    const uint32_t captureId = ++_captureId;
    const bool hasSidecar = fileFormat == libkavro::SettingValue::FILE_FORMAT_DNG_JPG;
    _pairToggle = !_pairToggle && hasSidecar;
    auto download = _claim(getFileExtension(info->filename));
    if (!_pairToggle) ++_fileCounter;
    if (!download) {
        logger->error("TetherService: failed to download image");
        // Without a cache folder nothing can ever be kept; otherwise the object waits for the next pass.
        if (!_cache) _cameraAccess->endRequestObjectTransfer();
        return _cache ? Outcome::FAILED : Outcome::DONE;
    }
    request.unlock();
    // Whatever ends this run before the file is complete, the claimed file goes with `download`, unless its name
    // leads elsewhere by then.
    const auto temporaryPath = _cacheDirectory / download->temporaryName();
    const auto incompletePath = _cacheDirectory / download->incompleteName();

    const auto start = std::chrono::steady_clock::now();
    auto writer = std::make_shared<libkavro::ResponseFileWriter>(download->file(), nullptr);
    bool whole = _fetchInPieces(*info, *writer, incompletePath, request);
    if (whole) {
        writer->close();
        if (writer->failed()) logger->error("TetherService: failed to write {} to disk", incompletePath.string());
        whole = !writer->failed();
    }
    if (!whole) {
        // Through the file it wrote, never by name: whatever stands at the name by now is someone else's. The camera
        // is not told: the object stays announced, and the next pass fetches it again.
        writer->discard();
        logger->error("TetherService: failed to download image");
        return Outcome::FAILED;
    }
    logger->info(
        "successfully downloaded image in {}ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    const std::string finalName = _finalName(info->filename, *download);
    const auto finalPath = _cacheDirectory / finalName;
    if (finalPath != temporaryPath) {
        logger->info("TetherService: renaming {} -> {}", temporaryPath.string(), finalPath.string());
    }
    // The whole file takes its image name in one step; when it cannot, it stays under its temporary name and the
    // host is not told.
    if (_cache->complete(*download, finalName)) {
        _endTransfer(request, *info);
        logger->error("TetherService: failed to rename, aborting");
        return Outcome::DONE;
    }
    // The image is where the folder held is: a path that leads elsewhere by now is not told.
    if (!_cache->isAtItsPath()) {
        logger->error("TetherService: the cache folder {} was moved or exchanged; {} is not reported",
                      _cacheDirectory.string(), finalName);
        _endTransfer(request, *info);
        return Outcome::DONE;
    }
    sendTransferMessages(captureId, hasSidecar, finalName, finalPath);
    _endTransfer(request, *info);
    return Outcome::DONE;
}

bool ImageTransfer::_fetchInPieces(const libkavro::IPPTObjectInfo& info, libkavro::ResponseFileWriter& writer,
                                   const std::filesystem::path& incompletePath,
                                   std::unique_lock<libkavro::LibraryRecursiveMutex>& request) {
    const uint32_t announced = info.dataset.objectCompressedSize;
    // 0 and 0xFFFFFFFF (4 GiB or more) say the size is not known: the object ends with a piece shorter than asked.
    const bool known = announced != 0 && announced != 0xFFFFFFFF;
    uint64_t offset = 0;
    for (;;) {
        if (known && offset == announced) return true;
        if (offset > std::numeric_limits<uint32_t>::max() - _pieceSize) {
            logger->error("TetherService: {} is too large to fetch in pieces ({} bytes so far)", info.filename, offset);
            return false;
        }
        bool cameraAnswered = false;
        request.lock();
        auto piece = _cameraAccess->readObjectPiece(static_cast<uint32_t>(offset), _pieceSize, &cameraAnswered);
        request.unlock();
        if (!piece) {
            logger->error("TetherService: {} of {} not fetched from byte {} on: {}", info.filename,
                          known ? std::to_string(announced) + " bytes" : std::string("unknown size"), offset,
                          cameraAnswered ? "the camera refused" : "the camera did not answer in time or is gone");
            return false;
        }
        if (piece->size() > _pieceSize || (known && offset + piece->size() > announced) || (known && piece->empty())) {
            logger->error("TetherService: {} from byte {} on: the camera sent {} bytes, asked for {}", info.filename,
                          offset, piece->size(),
                          known ? std::min<uint64_t>(_pieceSize, announced - offset) : _pieceSize);
            return false;
        }
        if (offset == 0 && _hooks.writing) _hooks.writing(incompletePath);
        writer.receiveBytes(*piece);
        if (writer.failed()) {
            logger->error("TetherService: failed to write {} to disk at byte {}", incompletePath.string(), offset);
            return false;
        }
        offset += piece->size();
        if (!known && piece->size() < _pieceSize) {
            if (offset > 0) return true;
            logger->error("TetherService: {} holds no bytes", info.filename);
            return false;
        }
    }
}

void ImageTransfer::_endTransfer(std::unique_lock<libkavro::LibraryRecursiveMutex>& request,
                                 const libkavro::IPPTObjectInfo& info) {
    request.lock();
    const bool ended = _cameraAccess->endRequestObjectTransfer();
    request.unlock();
    if (ended) return;
    // The camera still offers the object: the next pass ends it without fetching or reporting it again.
    logger->warn("TetherService: the end of {}'s transfer did not reach the camera; it is ended at the next pass",
                 info.filename);
    _delivered = info;
}
