/*
 * Makes the small decisions a media load depends on: the parameters of a thumbnail request,
 * whether a failed small thumbnail is tried again as a large one, and how many bytes to ask for at
 * a time. The functions keep no state; they look things up in constant tables or ask the
 * connection for its configuration.
 */
#include "media/MediaDownload.h"

#include "connection/ConnectionServiceImpl.h"
#include "media/MediaObjectFiles.h"

#include <algorithm>
#include <array>
#include <utility>

namespace libkavro {

namespace {

struct ThumbnailCode {
    FileFormat format;
    uint32_t code;
};

// Searched by format, so the order of the rows has no meaning; a format without a row yields no
// parameters.
constexpr std::array<ThumbnailCode, 4> thumbnailCodes{{
    {FileFormat::SMALL_THUMB, 0},
    {FileFormat::LARGE_THUMB, 1},
    {FileFormat::FULL_SIZE_JPG, 2}, // the JPG preview inside the DNG
    {FileFormat::MEDIUM_THUMB, 3},
}};

struct NetworkChunk {
    CameraModel model;
    uint64_t size;
};

constexpr std::array<NetworkChunk, 13> networkChunks{{
    {CameraModel::KAVRO_NILVO, 3'000'000},
    {CameraModel::KAVRO_NILVEX, 3'000'000},
    {CameraModel::KAVRO_NILVEX6, 3'000'000},
    {CameraModel::KAVRO_HESMO6, 8'000'000},
    {CameraModel::KAVRO_TALVENIK, 8'000'000},
    {CameraModel::KAVRO_TOMBUR, 8'000'000},
    {CameraModel::KAVRO_QUARVELIN, 8'000'000},
    {CameraModel::KAVRO_ZEMPO, 5'000'000},
    {CameraModel::KAVRO_TEVU, 5'000'000},
    {CameraModel::KAVRO_FESK, 5'000'000},
    {CameraModel::KAVRO_NUBREX, 32'000'000},
    {CameraModel::KAVRO_GORVANTE, 32'000'000},
    {CameraModel::KAVRO_MULDEX, 32'000'000},
}};

constexpr uint64_t DefaultNetworkChunk = 1'000'000;
constexpr uint64_t CableChunk = 100'000;
constexpr uint64_t LargeCableChunk = 100'000'000;

} // namespace

Result makeLoadMediaResult(std::optional<LoadMediaResult> result, std::optional<std::string> message) {
    ResultPayload payload = makeResultPayload();
    payload.loadMediaResult = std::move(result);
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

// The handle comes first and the size code second: LARGE_THUMB of a file at handle 42 gives {42,
// 1}.
std::vector<uint32_t> getThumbnailParameters(const FileInfo& file, FileFormat format) {
    const auto location = getFileLocation(file);
    if (!location) return {};
    const auto found = std::find_if(thumbnailCodes.begin(), thumbnailCodes.end(),
                                    [format](const ThumbnailCode& entry) { return entry.format == format; });
    if (found == thumbnailCodes.end()) return {};
    return {location->objectHandle, found->code};
}

// A load already made as LARGE_THUMB fails the first test, so the retry cannot repeat itself. The
// null test must stay ahead of the two calls on the connection.
bool shouldRetryWithLargeThumb(const std::shared_ptr<ConnectionServiceImpl>& connection, FileFormat format,
                               const Result& result) {
    return format == FileFormat::SMALL_THUMB && result.code == ResultCode::DOES_NOT_EXIST && connection &&
           connection->getCameraConfig().hasFlag(CameraFlag::RETRY_SMALL_THUMB_AS_LARGE) &&
           connection->isFeatureFlagSet(FeatureFlag::EPPN_NUBREX_USE_LARGE_THUMB_WHEN_SMALL_THUMB_IS_BROKEN);
}

// The cable is asked about before the model, so the table counts on the network only: KAVRO_NUBREX
// gets 32,000,000 bytes there, but 100,000 on a cable without LARGE_USB_CHUNKS.
uint64_t partialChunkSize(const std::shared_ptr<ConnectionServiceImpl>& connection) {
    if (!connection) return DefaultNetworkChunk;
    if (connection->isCableConnection()) {
        return connection->getCameraConfig().hasFlag(CameraFlag::LARGE_USB_CHUNKS) ? LargeCableChunk : CableChunk;
    }
    const CameraModel model = connection->getCameraModel();
    const auto found = std::find_if(networkChunks.begin(), networkChunks.end(),
                                    [model](const NetworkChunk& entry) { return entry.model == model; });
    return found == networkChunks.end() ? DefaultNetworkChunk : found->size;
}

} // namespace libkavro
